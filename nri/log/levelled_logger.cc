#include "nri/log/levelled_logger.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "nri/log/entry_format.h"
#include "nri/log/write_entry.h"

namespace nri::log {
namespace {

// A descriptor is a terminal when the terminal driver gives its attributes.
bool IsTerminal(int fd) {
  termios attributes{};
  return ioctl(fd, TCGETS, &attributes) == 0;
}

// Read during static initialisation, before main runs, so that the seconds
// on a terminal count from process start rather than from the first entry.
const std::chrono::steady_clock::time_point process_start = std::chrono::steady_clock::now();

}  // namespace

Clocks SystemClocks() {
  return {[] { return std::chrono::system_clock::now(); },
          [] { return std::chrono::steady_clock::now(); }};
}

LevelledLogger::LevelledLogger(int fd, std::chrono::steady_clock::time_point start, Clocks clocks)
    : fd_(fd), start_(start), clocks_(std::move(clocks)) {}

void LevelledLogger::Log(Level level, std::string_view message, std::span<const Field> fields) {
  std::call_once(terminal_decided_, [this] { terminal_ = IsTerminal(fd_); });
  std::string entry;
  if (terminal_) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(clocks_.monotonic() - start_);
    entry = TerminalEntry(elapsed.count(), level, message, fields);
  } else {
    const auto now = std::chrono::floor<std::chrono::seconds>(clocks_.wall());
    entry = TextEntry(std::chrono::system_clock::to_time_t(now), level, message, fields);
  }
  std::lock_guard lock(write_mutex_);
  (void)WriteEntry(fd_, entry);  // lost on failure, as documented
}

Logger& StandardErrorLogger() {
  // Never destroyed: other threads may still log while the process exits.
  static LevelledLogger* const logger = new LevelledLogger(STDERR_FILENO, process_start);
  return *logger;
}

}  // namespace nri::log
