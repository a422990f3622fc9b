/*
 * Checks FormatDuration over a table of nanosecond counts and expected texts. Below a second it
 * picks ns, µs or ms; from a second up it writes seconds, preceded by minutes and hours once they
 * are reached, and it drops trailing zeros of the fraction.
 */
#include "platform/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>

namespace quillon {
namespace {

using std::chrono::nanoseconds;

// The count is a plain 64-bit integer, so a row can name either end of the range.
struct DurationCase {
  std::string_view name;
  std::int64_t ns;
  std::string_view want;
  friend void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.name; }
};

class FormatDurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(FormatDurationTest, PicksUnitAndTrimsFraction) {
  EXPECT_EQ(FormatDuration(nanoseconds(GetParam().ns)), GetParam().want);
}

// Being 64 bits wide, it keeps products such as 3600 * kSec from overflowing an int.
constexpr std::int64_t kSec = 1'000'000'000;

// The row at 62.5 seconds gives "1m2.5s": 60 seconds become a minute and 2.5 remain. Lower units
// stay even at zero, as in "1h0m0s", while the fraction 0.050000000 shrinks to ".05". "Smallest"
// is the hard case: its magnitude is one more than the largest int64, so negating the signed value
// would overflow.
INSTANTIATE_TEST_SUITE_P(
    Log, FormatDurationTest,
    ::testing::Values(DurationCase{"Zero", 0, "0s"}, DurationCase{"OneNanosecond", 1, "1ns"},
                      DurationCase{"BelowMicrosecond", 999, "999ns"},
                      DurationCase{"OneMicrosecond", 1'000, "1\u00b5s"},
                      DurationCase{"MicrosecondFraction", 1'500, "1.5\u00b5s"},
                      DurationCase{"MicrosecondThreeDigits", 999'999, "999.999\u00b5s"},
                      DurationCase{"OneMillisecond", 1'000'000, "1ms"},
                      DurationCase{"MillisecondFraction", 1'532'000, "1.532ms"},
                      DurationCase{"MillisecondSixDigits", 1'000'001, "1.000001ms"},
                      DurationCase{"OneSecond", kSec, "1s"},
                      DurationCase{"SecondNineDigits", kSec + 1, "1.000000001s"},
                      DurationCase{"BelowMinute", 59 * kSec + 900'000'000, "59.9s"},
                      DurationCase{"OneMinute", 60 * kSec, "1m0s"},
                      DurationCase{"MinuteAndFraction", 62 * kSec + 500'000'000, "1m2.5s"},
                      DurationCase{"OneHour", 3600 * kSec, "1h0m0s"},
                      DurationCase{"HoursMinutesSeconds",
                                   (2 * 3600 + 3 * 60 + 4) * kSec + 50'000'000, "2h3m4.05s"},
                      DurationCase{"NegativeMilliseconds", -1'500'000, "-1.5ms"},
                      DurationCase{"NegativeMinutes", -61 * kSec, "-1m1s"},
                      DurationCase{"Largest", std::numeric_limits<std::int64_t>::max(),
                                   "2562047h47m16.854775807s"},
                      DurationCase{"Smallest", std::numeric_limits<std::int64_t>::min(),
                                   "-2562047h47m16.854775808s"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quillon
