// The local date and time as log lines show them.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace nri::log {

// RFC 3339 to the whole second in the local time zone:
// "2026-12-14T10:08:21+01:00", with "Z" in place of a zero offset.
std::string Rfc3339LocalTime(std::time_t time);

// The fatal line's prefix, "2026/12/14 10:08:21 " (blank included), made
// without allocating: the fatal line is also the one written when memory
// has run out.
class FatalTimePrefix {
 public:
  explicit FatalTimePrefix(std::time_t time);
  std::string_view text() const { return {buffer_, length_}; }

 private:
  char buffer_[32];
  size_t length_;
};

}  // namespace nri::log
