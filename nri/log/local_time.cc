#include "nri/log/local_time.h"

#include <cstdio>
#include <cstdlib>

namespace nri::log {
namespace {

std::tm LocalTime(std::time_t time) {
  // localtime_r fails only for a year beyond int, which no clock reading
  // reaches; the zeroed record then prints a harmless date.
  std::tm local{};
  localtime_r(&time, &local);
  return local;
}

// "YYYY<date_separator>MM<date_separator>DD<middle>hh:mm:ss".
std::string DateAndTime(const std::tm& local, char date_separator, char middle) {
  char buffer[64];
  const int length =
      std::snprintf(buffer, sizeof buffer, "%04d%c%02d%c%02d%c%02d:%02d:%02d", local.tm_year + 1900,
                    date_separator, local.tm_mon + 1, date_separator, local.tm_mday, middle,
                    local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace

std::string Rfc3339LocalTime(std::time_t time) {
  const std::tm local = LocalTime(time);
  std::string text = DateAndTime(local, '-', 'T');
  if (local.tm_gmtoff == 0) return text + "Z";
  // Offsets with seconds (old local mean times) show hours and minutes only.
  const long offset_minutes = std::labs(local.tm_gmtoff) / 60;
  char offset[16];
  const int length =
      std::snprintf(offset, sizeof offset, "%c%02ld:%02ld", local.tm_gmtoff < 0 ? '-' : '+',
                    offset_minutes / 60, offset_minutes % 60);
  return text + std::string(offset, static_cast<size_t>(length));
}

std::string FatalTimePrefix(std::time_t time) {
  return DateAndTime(LocalTime(time), '/', ' ') + " ";
}

}  // namespace nri::log
