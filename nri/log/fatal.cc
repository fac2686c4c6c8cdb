#include "nri/log/fatal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "nri/log/write_entry.h"

namespace nri::log {
namespace {

std::atomic<const char*> out_of_memory_context{""};

[[noreturn]] void OutOfMemory() {
  // Nothing may allocate here: the message goes together on the stack.
  constexpr std::string_view kCause = ": out of memory";
  char message[64];
  const char* context = out_of_memory_context.load();
  const size_t length = std::min(std::strlen(context), sizeof(message) - kCause.size());
  std::memcpy(message, context, length);
  std::memcpy(message + length, kCause.data(), kCause.size());
  Fatal({message, length + kCause.size()});
}

}  // namespace

FatalLine::FatalLine(std::time_t time, std::string_view message)
    : prefix_(time), message_(message) {}

std::array<std::string_view, 3> FatalLine::parts() const {
  return {prefix_.text(), message_, message_.ends_with('\n') ? "" : "\n"};
}

void Fatal(std::string_view message) {
  // The clock that the levelled logger reads, so that the fatal line never
  // shows an earlier second than the line before it.
  const FatalLine line(
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()), message);
  (void)WriteEntry(STDERR_FILENO, line.parts());  // exits either way
  _exit(1);
}

void FatalOnOutOfMemory(const char* context) {
  out_of_memory_context.store(context);
  std::set_new_handler(OutOfMemory);
}

}  // namespace nri::log
