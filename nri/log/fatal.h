// The fatal line: the last thing the process writes before it ends.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace nri::log {

// "YYYY/MM/DD HH:MM:SS " in local time at `time`, then `message` as it is
// (not quoted), then a newline unless the message already ends with one.
std::string FatalLine(std::time_t time, std::string_view message);

// Writes FatalLine(now, message) to standard error in one write and ends
// the process at once with status 1, also when the write failed: no
// destructors, no atexit handlers, no flushing of stdio buffers. A broken
// pipe on standard error ends it by SIGPIPE instead (see WriteEntry).
[[noreturn]] void Fatal(std::string_view message);

}  // namespace nri::log
