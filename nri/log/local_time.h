// The local date and time as log lines show them.
#pragma once

#include <ctime>
#include <string>

namespace nri::log {

// RFC 3339 to the whole second in the local time zone:
// "2026-12-14T10:08:21+01:00", with "Z" in place of a zero offset.
std::string Rfc3339LocalTime(std::time_t time);

// The fatal line's prefix, "2026/12/14 10:08:21 " (blank included).
std::string FatalTimePrefix(std::time_t time);

}  // namespace nri::log
