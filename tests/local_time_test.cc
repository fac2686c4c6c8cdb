/*
 * Checks Rfc3339LocalTime and FatalTimePrefix under several POSIX TZ settings. The first gives
 * local time with its offset, written as Z when the offset is zero. The second gives the same
 * local time without any offset. ScopedTimeZone sets TZ around each case and restores the earlier
 * setting afterwards.
 */
#include "nri/log/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace nri::log {
namespace {

// Sets TZ for the life of the object; localtime_r reads TZ only at tzset.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    // A TZ that was absent is restored by unsetting it rather than by setting it to some value.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

constexpr std::time_t kDecember = 1797239301;     // 2026-12-14T09:08:21Z
constexpr std::time_t kNewYearsEve = 1798747200;  // 2026-12-31T20:00:00Z
constexpr std::time_t kJuly = 1782930900;         // 2026-07-01T18:35:00Z

struct LocalTimeCase {
  const char* name;
  const char* zone;  // POSIX TZ strings: no time zone database needed
  std::time_t time;
  std::string rfc3339;
  std::string fatal_prefix;
};

class LocalTimeTest : public ::testing::TestWithParam<LocalTimeCase> {};

TEST_P(LocalTimeTest, ShowsLocalTimeAndOffset) {
  ScopedTimeZone zone(GetParam().zone);
  EXPECT_EQ(Rfc3339LocalTime(GetParam().time), GetParam().rfc3339);
  EXPECT_EQ(FatalTimePrefix(GetParam().time).text(), GetParam().fatal_prefix);
}

// A zero offset prints as Z even in a zone with summer time, while the summer case shows +01:00.
// Half-hour offsets keep their minutes with either sign. An offset that carries local time past
// midnight moves the day, and in the last case the year as well.
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalTimeTest,
    ::testing::Values(LocalTimeCase{"Utc", "UTC0", kDecember, "2026-12-14T09:08:21Z",
                                    "2026/12/14 09:08:21 "},
                      LocalTimeCase{"ZeroOffsetOutsideUtc", "GMT0BST,M3.5.0/1,M10.5.0", kDecember,
                                    "2026-12-14T09:08:21Z", "2026/12/14 09:08:21 "},
                      LocalTimeCase{"SummerTime", "GMT0BST,M3.5.0/1,M10.5.0", kJuly,
                                    "2026-07-01T19:35:00+01:00", "2026/07/01 19:35:00 "},
                      LocalTimeCase{"Negative", "EST5", kDecember, "2026-12-14T04:08:21-05:00",
                                    "2026/12/14 04:08:21 "},
                      LocalTimeCase{"PositiveHalfHour", "IST-5:30", kDecember,
                                    "2026-12-14T14:38:21+05:30", "2026/12/14 14:38:21 "},
                      LocalTimeCase{"NegativeHalfHour", "NST3:30", kJuly,
                                    "2026-07-01T15:05:00-03:30", "2026/07/01 15:05:00 "},
                      LocalTimeCase{"MidnightHour", "IST-5:30", kJuly, "2026-07-02T00:05:00+05:30",
                                    "2026/07/02 00:05:00 "},
                      LocalTimeCase{"IntoNextYear", "IST-5:30", kNewYearsEve,
                                    "2027-01-01T01:30:00+05:30", "2027/01/01 01:30:00 "}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace nri::log
