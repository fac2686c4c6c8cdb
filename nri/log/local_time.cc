#include "nri/log/local_time.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace nri::log {
namespace {

std::tm LocalTime(std::time_t time) {
  // localtime_r fails only for a year beyond int, which no clock reading
  // reaches; the zeroed record then prints a harmless date.
  std::tm local{};
  localtime_r(&time, &local);
  return local;
}

// "YYYY<date_separator>MM<date_separator>DD<middle>hh:mm:ss" and then
// `end`, into `out`; gives the length. Allocates nothing.
size_t FormatDateAndTime(const std::tm& local, char date_separator, char middle, const char* end,
                         std::span<char, 32> out) {
  const int length =
      std::snprintf(out.data(), out.size(), "%04d%c%02d%c%02d%c%02d:%02d:%02d%s",
                    local.tm_year + 1900, date_separator, local.tm_mon + 1, date_separator,
                    local.tm_mday, middle, local.tm_hour, local.tm_min, local.tm_sec, end);
  return std::min(static_cast<size_t>(std::max(length, 0)), out.size() - 1);
}

}  // namespace

std::string Rfc3339LocalTime(std::time_t time) {
  const std::tm local = LocalTime(time);
  char buffer[32];
  std::string text(buffer, FormatDateAndTime(local, '-', 'T', "", buffer));
  if (local.tm_gmtoff == 0) return text + "Z";
  // Offsets with seconds (old local mean times) show hours and minutes only.
  const long offset_minutes = std::labs(local.tm_gmtoff) / 60;
  char offset[16];
  const int length =
      std::snprintf(offset, sizeof offset, "%c%02ld:%02ld", local.tm_gmtoff < 0 ? '-' : '+',
                    offset_minutes / 60, offset_minutes % 60);
  return text + std::string(offset, static_cast<size_t>(length));
}

FatalTimePrefix::FatalTimePrefix(std::time_t time)
    : length_(FormatDateAndTime(LocalTime(time), '/', ' ', " ", buffer_)) {}

}  // namespace nri::log
