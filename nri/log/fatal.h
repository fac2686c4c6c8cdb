// The fatal line: the last thing the process writes before it ends.
#pragma once

#include <array>
#include <ctime>
#include <string_view>

#include "nri/log/local_time.h"

namespace nri::log {

// "YYYY/MM/DD HH:MM:SS " in local time at `time`, then `message` as it is
// (not quoted), then a newline unless the message already ends with one;
// in parts, made without allocating. `message` must outlive the line.
class FatalLine {
 public:
  FatalLine(std::time_t time, std::string_view message);
  std::array<std::string_view, 3> parts() const;

 private:
  FatalTimePrefix prefix_;
  std::string_view message_;
};

// Writes FatalLine(now, message) to standard error in one write and ends
// the process at once with status 1, also when the write failed: no
// destructors, no atexit handlers, no flushing of stdio buffers. A broken
// pipe on standard error ends it by SIGPIPE instead (see WriteEntry).
[[noreturn]] void Fatal(std::string_view message);

// From now on a failed allocation ends the process through Fatal, with
// "<context>: out of memory", rather than with an exception that nothing
// catches. `context` names what the process is doing ("run"), as in its
// other fatal lines, and must live as long as the process.
void FatalOnOutOfMemory(const char* context);

}  // namespace nri::log
