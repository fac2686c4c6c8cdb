#include "nri/log/fatal.h"

#include <unistd.h>

#include "nri/log/local_time.h"
#include "nri/log/write_entry.h"

namespace nri::log {

std::string FatalLine(std::time_t time, std::string_view message) {
  std::string line = FatalTimePrefix(time);
  line += message;
  if (!message.ends_with('\n')) line += '\n';
  return line;
}

void Fatal(std::string_view message) {
  (void)WriteEntry(STDERR_FILENO, FatalLine(std::time(nullptr), message));  // exits either way
  _exit(1);
}

}  // namespace nri::log
