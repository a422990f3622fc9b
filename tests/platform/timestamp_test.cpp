/*
 * Checks how Timestamp is built, compared, written and parsed: RFC 3339 text in UTC or the local
 * zone, SQL text in UTC, and parsing of SQL text back into an instant. The local zone is
 * process-wide state, so tests that depend on it hold a ScopedZone while they format. Expected
 * values are mostly fixed strings in tables, with utc() turning calendar fields into seconds. The
 * tests of changing offsets instead compare against libraryRfc3339(), which asks the C library
 * about the same instant.
 */
#include "platform/timestamp.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "support/param_names.hpp"

namespace quillon {
namespace {

// Switches the process's local zone for one test and restores it afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // The old value is copied at once because the pointer from getenv may no longer be valid after
    // setenv.
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // localtime_r is not required to read TZ again by itself, so tzset is called after each
    // change.
    tzset();
  }
  // Scopes may be nested: they are destroyed in reverse order, and each puts back the value it
  // found. A TZ that was not set is removed again, since an empty TZ is not the same as none.
  ~ScopedZone() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // A copy would restore the zone a second time, possibly after a later scope had changed it.
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  // Holds nullopt when TZ was not set at all.
  std::optional<std::string> saved_;
};

// Seconds since the epoch of a UTC wall-clock time.
std::int64_t utc(int y, int mo, int d, int h, int mi, int s) {
  // The time of day is simply added to midnight, so 8:20:30 adds 30,030 seconds. Nothing checks
  // the ranges of h, mi and s.
  return Timestamp::MidnightUTC(y, mo, d).UnixSeconds() + h * 3600 + mi * 60 + s;
}

TEST(Timestamp, UnsetIsYearOneUtcWhateverTheZone) {
  ScopedZone zone("Europe/Berlin");
  Timestamp unset;
  EXPECT_TRUE(unset.IsZero());
  EXPECT_FALSE(unset.IsLocal());
  EXPECT_EQ(unset.RFC3339(), "0001-01-01T00:00:00Z");
  // Asking for local time leaves the unset value in UTC, even in a zone with an offset.
  EXPECT_EQ(unset.Local().RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(unset.SqlText(), "0001-01-01 00:00:00+00");
  // One nanosecond after the start of year one is already a set value, so both seconds and
  // nanoseconds count. The Unix epoch is an ordinary time as well.
  EXPECT_FALSE(Timestamp::FromUnix(utc(1, 1, 1, 0, 0, 0), 1, false).IsZero());
  EXPECT_FALSE(Timestamp::FromUnix(0, 0, false).IsZero());
}

// The zone is a const char* because it goes straight to setenv. PrintTo makes gtest show the
// case's name instead of dumping the struct's bytes.
struct FormatCase {
  std::string_view name;
  const char* zone;
  std::int64_t seconds;
  std::int32_t nanos;
  bool local;
  std::string_view want;
  friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
};

class TimestampFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(TimestampFormatTest, WritesRfc3339) {
  // The zone has to be in place before RFC3339 runs, because the offset is looked up when the text
  // is written.
  ScopedZone zone(GetParam().zone);
  const auto& c = GetParam();
  EXPECT_EQ(Timestamp::FromUnix(c.seconds, c.nanos, c.local).RFC3339(), c.want);
}

// Pairs one second apart pin the changes of summer time: Berlin goes from 01:59:59+01:00 to
// 03:00:00+02:00. Offsets are cut to whole minutes while the clock keeps its seconds, so Berlin in
// 1800, at 53:28 ahead, prints 00:53:28+00:53. Z needs an offset of exactly zero: Accra in 1900 is
// 52 seconds behind and prints +00:00. Nanoseconds count forward even before the epoch, so second
// -1 with 999 ms is 23:59:59.999.
INSTANTIATE_TEST_SUITE_P(
    Timestamp, TimestampFormatTest,
    ::testing::Values(
        FormatCase{"UtcNoFraction", "Europe/Berlin", utc(2024, 5, 1, 8, 20, 30), 0, false,
                   "2024-05-01T08:20:30Z"},
        FormatCase{"TrailingZerosDropped", "UTC", utc(2024, 5, 1, 8, 20, 30), 100'000'000, false,
                   "2024-05-01T08:20:30.1Z"},
        FormatCase{"LeadingZerosKept", "UTC", utc(2024, 5, 1, 8, 20, 30), 120'000, false,
                   "2024-05-01T08:20:30.00012Z"},
        FormatCase{"NineDigits", "UTC", utc(2024, 5, 1, 8, 20, 30), 123'456'789, false,
                   "2024-05-01T08:20:30.123456789Z"},
        FormatCase{"OneNanosecond", "UTC", utc(2024, 5, 1, 8, 20, 30), 1, false,
                   "2024-05-01T08:20:30.000000001Z"},
        FormatCase{"BerlinWinter", "Europe/Berlin", utc(2024, 1, 15, 12, 0, 0), 0, true,
                   "2024-01-15T13:00:00+01:00"},
        FormatCase{"BerlinSummer", "Europe/Berlin", utc(2024, 7, 15, 12, 0, 0), 500, true,
                   "2024-07-15T14:00:00.0000005+02:00"},
        FormatCase{"BerlinLastSecondBeforeSpringForward", "Europe/Berlin",
                   utc(2024, 3, 31, 0, 59, 59), 0, true, "2024-03-31T01:59:59+01:00"},
        FormatCase{"BerlinSpringForward", "Europe/Berlin", utc(2024, 3, 31, 1, 0, 0), 0, true,
                   "2024-03-31T03:00:00+02:00"},
        FormatCase{"BerlinLastSecondBeforeFallBack", "Europe/Berlin", utc(2024, 10, 27, 0, 59, 59),
                   0, true, "2024-10-27T02:59:59+02:00"},
        FormatCase{"BerlinFallBack", "Europe/Berlin", utc(2024, 10, 27, 1, 0, 0), 0, true,
                   "2024-10-27T02:00:00+01:00"},
        FormatCase{"KolkataHalfHour", "Asia/Kolkata", utc(2024, 5, 1, 20, 0, 0), 0, true,
                   "2024-05-02T01:30:00+05:30"},
        FormatCase{"NegativeHalfHour", "America/St_Johns", utc(2024, 1, 15, 2, 0, 0), 0, true,
                   "2024-01-14T22:30:00-03:30"},
        FormatCase{"LocalZoneAtUtcOffsetIsZ", "Europe/London", utc(2024, 1, 15, 12, 0, 0), 0, true,
                   "2024-01-15T12:00:00Z"},
        FormatCase{"LocalMeanTimeDropsSeconds", "Europe/Berlin", utc(1800, 1, 1, 0, 0, 0), 0, true,
                   "1800-01-01T00:53:28+00:53"},
        FormatCase{"FiveDigitYear", "UTC", utc(10000, 1, 1, 0, 0, 0), 0, false,
                   "10000-01-01T00:00:00Z"},
        FormatCase{"YearZero", "UTC", utc(0, 1, 1, 0, 0, 0), 0, false, "0000-01-01T00:00:00Z"},
        FormatCase{"NegativeYearSignInWidth", "UTC", utc(-2, 12, 31, 23, 59, 59), 5, false,
                   "-002-12-31T23:59:59.000000005Z"},
        FormatCase{"OffsetUnderAMinuteIsNotZ", "Africa/Accra", utc(1900, 1, 1, 0, 0, 0), 0, true,
                   "1899-12-31T23:59:08+00:00"},
        FormatCase{"QuarterHourOffset", "Asia/Kathmandu", utc(2024, 5, 1, 8, 20, 30), 7, true,
                   "2024-05-01T14:05:30.000000007+05:45"},
        FormatCase{"BeforeEpoch", "UTC", -1, 999'000'000, false, "1969-12-31T23:59:59.999Z"},
        FormatCase{"LeapDay", "UTC", utc(2000, 2, 29, 23, 59, 59), 0, false,
                   "2000-02-29T23:59:59Z"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Timestamp, FromUnixMicrosKeepsZoneChoice) {
  ScopedZone zone("Asia/Kolkata");
  // The second argument is left out here, which gives a local time.
  const auto local = Timestamp::FromUnixMicros(1'714'551'630'123'456);
  EXPECT_TRUE(local.IsLocal());
  EXPECT_EQ(local.RFC3339(), "2024-05-01T13:50:30.123456+05:30");
  EXPECT_EQ(Timestamp::FromUnixMicros(1'714'551'630'123'456, false).RFC3339(),
            "2024-05-01T08:20:30.123456Z");
  // Division has to round down for negative input: -1 microsecond is second -1 plus 999,999
  // microseconds, not second 0 with a negative fraction.
  EXPECT_EQ(Timestamp::FromUnixMicros(-1, false).RFC3339(), "1969-12-31T23:59:59.999999Z");
}

TEST(Timestamp, MidnightUtcOfADate) {
  ScopedZone zone("Europe/Berlin");
  const auto d = Timestamp::MidnightUTC(2024, 2, 29);
  EXPECT_FALSE(d.IsLocal());
  EXPECT_EQ(d.RFC3339(), "2024-02-29T00:00:00Z");
  // Changing the zone keeps the instant, so midnight UTC reads as 01:00 in Berlin's winter.
  EXPECT_EQ(d.Local().RFC3339(), "2024-02-29T01:00:00+01:00");
}

TEST(Timestamp, NowIsLocalWithFullResolution) {
  ScopedZone zone("Asia/Kolkata");
  const std::int64_t before = time(nullptr);
  bool sub_microsecond = false;
  // Starts as the unset value in year one, so the first comparison in the loop holds.
  Timestamp last;
  for (int i = 0; i < 20; ++i) {
    const auto now = Timestamp::Now();
    EXPECT_TRUE(now.IsLocal());
    EXPECT_GE(now, last);
    // A single reading may happen to fall on a whole microsecond, so one of the twenty with finer
    // digits is enough.
    if (now.Nanosecond() % 1000 != 0) sub_microsecond = true;
    last = now;
  }
  EXPECT_TRUE(sub_microsecond) << "the clock reading lost its nanoseconds";
  EXPECT_GE(last.UnixSeconds(), before);
  EXPECT_LE(last.UnixSeconds(), time(nullptr));
  EXPECT_TRUE(last.RFC3339().ends_with("+05:30"));
}

TEST(Timestamp, ComparesInstantsNotZones) {
  const auto a = Timestamp::FromUnix(100, 5, true);
  // The same instant compares equal whether it is marked local or UTC.
  EXPECT_EQ(a, a.UTC());
  EXPECT_LT(a, Timestamp::FromUnix(100, 6, false));
  // Seconds decide before nanoseconds do: 99.999999999 is less than 100.000000005.
  EXPECT_LT(Timestamp::FromUnix(99, 999'999'999, true), a);
  EXPECT_LT(Timestamp(), Timestamp::FromUnix(0, 0, false));
}

// What RFC3339 writes, with every figure from the C library's own local time of the instant.
std::string libraryRfc3339(std::int64_t seconds, std::int32_t nanos) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  // This is EXPECT and not ASSERT because gtest's fatal assertions only compile in functions that
  // return void.
  EXPECT_NE(localtime_r(&t, &tm), nullptr);
  char civil[32];
  strftime(civil, sizeof civil, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = civil;
  if (nanos != 0) {
    // Adding a billion and dropping the first digit pads to nine places: 500 becomes 1000000500,
    // then 000000500, and finally 0000005 once trailing zeros go. The loop below ends because
    // nanos is not zero, so some other digit remains.
    std::string digits = std::to_string(1'000'000'000 + nanos).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  // Division truncates toward zero, so -52 seconds gives 0 minutes and a plus sign.
  const long minutes = tm.tm_gmtoff / 60;
  // Tests the offset in seconds, not minutes, so that an offset under a minute is not written as
  // Z.
  if (tm.tm_gmtoff == 0) return out + "Z";
  char offset[24];
  // The sign is written separately and the figures use the absolute value: -210 minutes gives
  // -03:30, where plain division would put a minus sign on both parts.
  snprintf(offset, sizeof offset, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', std::labs(minutes) / 60,
           std::labs(minutes) % 60);
  return out + offset;
}

// Zones whose offset changes: summer time, half-hour summer time, winter time as the negative
// shift, and summer time that was abolished.
class TimestampLocalOffsetTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TimestampLocalOffsetTest, MatchesTheCLibraryAroundEveryChange) {
  ScopedZone zone(GetParam());
  // Asks the C library directly, so changes are found without relying on the code under test.
  const auto offset = [](std::int64_t s) {
    const time_t t = static_cast<time_t>(s);
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
  };
  int changes = 0;
  for (std::int64_t hour = utc(2015, 1, 1, 0, 0, 0); hour < utc(2026, 1, 1, 0, 0, 0);
       hour += 3600) {
    // Only the two ends of each hour are compared, as a cheap way to find changes; the exact
    // second may lie anywhere between, which is why the whole hour is then scanned.
    if (offset(hour) == offset(hour + 3600)) continue;
    ++changes;
    // Every second of the hour the change falls in and the next, at both ends of each second,
    // twice: the second pass reads what the first one remembered.
    for (int pass = 0; pass < 2; ++pass)
      for (std::int64_t s = hour - 1; s <= hour + 3601; ++s)
        for (std::int32_t nanos : {0, 999'999'999}) {
          // ASSERT stops at the first mismatch; otherwise one wrong change could report thousands
          // of failures.
          ASSERT_EQ(Timestamp::FromUnix(s, nanos, true).RFC3339(), libraryRfc3339(s, nanos))
              << "at " << s;
        }
  }
  // If the zone's data were not found, no offset would change and the loop would compare nothing,
  // so this keeps the test from passing empty.
  EXPECT_GE(changes, 2) << "the zone should change its offset in these years";
}

// Each step is 604,793 seconds, seven short of a week, so the time of day slips back seven seconds
// per step and goes once round the clock in about 12,300 steps. The range starts in 1850 to
// include old offsets that are not whole minutes.
TEST_P(TimestampLocalOffsetTest, MatchesTheCLibraryOverCenturies) {
  ScopedZone zone(GetParam());
  // Steps of an odd size, so the instants fall on every time of day and collide in any table.
  for (int pass = 0; pass < 2; ++pass)
    for (std::int64_t s = utc(1850, 1, 1, 0, 0, 0); s < utc(2100, 1, 1, 0, 0, 0); s += 86'399 * 7)
      ASSERT_EQ(Timestamp::FromUnix(s, 0, true).RFC3339(), libraryRfc3339(s, 0)) << "at " << s;
}

INSTANTIATE_TEST_SUITE_P(Timestamp, TimestampLocalOffsetTest,
                         ::testing::Values("Europe/Berlin", "Australia/Lord_Howe", "Europe/Dublin",
                                           "America/Sao_Paulo"),
                         [](const auto& p) {
                           std::string name = p.param;
                           // Test names may not contain a slash, so "Europe/Berlin" becomes
                           // "Europe_Berlin".
                           for (char& c : name)
                             if (c == '/') c = '_';
                           return name;
                         });

TEST(Timestamp, LocalOffsetFollowsAZoneChange) {
  // Berlin and Paris share their zone names today but not in 1900.
  const auto t = Timestamp::FromUnix(utc(1900, 1, 1, 0, 0, 0), 0, true);
  // Both values are made before any zone is chosen, yet each text below follows the zone in force
  // when it is written. A local Timestamp therefore must not fix its offset at construction.
  const auto summer = Timestamp::FromUnix(utc(2024, 7, 1, 12, 0, 0), 0, true);
  ScopedZone berlin("Europe/Berlin");
  EXPECT_EQ(t.RFC3339(), "1900-01-01T01:00:00+01:00");
  EXPECT_EQ(summer.RFC3339(), "2024-07-01T14:00:00+02:00");
  {
    ScopedZone paris("Europe/Paris");
    EXPECT_EQ(t.RFC3339(), "1900-01-01T00:09:21+00:09");
    // Nested inside the Paris scope: at the closing brace Tokyo gives way to Paris first, and then
    // Paris to Berlin.
    ScopedZone tokyo("Asia/Tokyo");
    EXPECT_EQ(summer.RFC3339(), "2024-07-01T21:00:00+09:00");
  }
  // Formatting again in Berlin catches an offset still remembered from Paris or Tokyo.
  EXPECT_EQ(t.RFC3339(), "1900-01-01T01:00:00+01:00");
  EXPECT_EQ(summer.RFC3339(), "2024-07-01T14:00:00+02:00");
}

struct SqlTextCase {
  std::string_view name;
  std::int64_t seconds;
  std::int32_t nanos;
  std::string_view want;
  friend void PrintTo(const SqlTextCase& c, std::ostream* os) { *os << c.name; }
};

class TimestampSqlTextTest : public ::testing::TestWithParam<SqlTextCase> {};

TEST_P(TimestampSqlTextTest, WritesUtcMicroseconds) {
  ScopedZone zone("Asia/Kolkata");  // the zone a value is shown in plays no part
  const auto& c = GetParam();
  // The value is marked local on purpose, to show that SqlText still writes UTC.
  EXPECT_EQ(Timestamp::FromUnix(c.seconds, c.nanos, true).SqlText(), c.want);
}

// Nanoseconds are rounded to microseconds, with ties going to the even one: 123,456,500 gives
// .123456 but 123,457,500 gives .123458. Rounding can carry through every field, so 999,999,600 in
// the last second of 2024 becomes the first second of 2025. Year 0 is written as year 1 with a BC
// suffix.
INSTANTIATE_TEST_SUITE_P(
    Timestamp, TimestampSqlTextTest,
    ::testing::Values(SqlTextCase{"Whole", utc(2024, 5, 1, 8, 20, 30), 0, "2024-05-01 08:20:30+00"},
                      SqlTextCase{"Micro", utc(2024, 5, 1, 8, 20, 30), 123'456'000,
                                  "2024-05-01 08:20:30.123456+00"},
                      SqlTextCase{"TrailingZerosDropped", utc(2024, 5, 1, 8, 20, 30), 120'000'000,
                                  "2024-05-01 08:20:30.12+00"},
                      SqlTextCase{"RoundsUp", utc(2024, 5, 1, 8, 20, 30), 123'456'501,
                                  "2024-05-01 08:20:30.123457+00"},
                      SqlTextCase{"RoundsDown", utc(2024, 5, 1, 8, 20, 30), 123'456'499,
                                  "2024-05-01 08:20:30.123456+00"},
                      SqlTextCase{"TieToEven", utc(2024, 5, 1, 8, 20, 30), 123'456'500,
                                  "2024-05-01 08:20:30.123456+00"},
                      SqlTextCase{"TieToEvenUp", utc(2024, 5, 1, 8, 20, 30), 123'457'500,
                                  "2024-05-01 08:20:30.123458+00"},
                      SqlTextCase{"CarriesIntoNextYear", utc(2024, 12, 31, 23, 59, 59), 999'999'600,
                                  "2025-01-01 00:00:00+00"},
                      SqlTextCase{"BeforeCommonEra", utc(0, 12, 31, 23, 0, 0), 0,
                                  "0001-12-31 23:00:00+00 BC"}),
    [](const auto& p) { return std::string(p.param.name); });

struct ParseCase {
  std::string_view name;
  std::string_view text;
  std::int64_t seconds;
  std::int32_t nanos;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class TimestampParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TimestampParseTest, ReadsServerTextAsLocal) {
  ScopedZone zone("Europe/Berlin");
  const auto& c = GetParam();
  auto t = Timestamp::ParseSql(c.text);
  // ASSERT is needed because the lines below dereference t, which holds an error when parsing
  // failed.
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->UnixSeconds(), c.seconds);
  EXPECT_EQ(t->Nanosecond(), c.nanos);
  // The result is local whatever offset the text carried; that offset only serves to find the
  // instant.
  EXPECT_TRUE(t->IsLocal());
}

// The offset is subtracted from the written time: 22:30 at -03:30 is 02:00 UTC the next day, and
// 00:53:28 at +00:53:28 is exactly midnight. Fractions are scaled to nanoseconds, so .5 is
// 500,000,000.
INSTANTIATE_TEST_SUITE_P(
    Timestamp, TimestampParseTest,
    ::testing::Values(
        ParseCase{"HourOffset", "2024-05-01 10:20:30.123456+02", utc(2024, 5, 1, 8, 20, 30),
                  123'456'000},
        ParseCase{"ShortFraction", "2024-05-01 10:20:30.5+02", utc(2024, 5, 1, 8, 20, 30),
                  500'000'000},
        ParseCase{"NoFraction", "2024-05-01 08:20:30+00", utc(2024, 5, 1, 8, 20, 30), 0},
        ParseCase{"HalfHourOffset", "2024-05-01 13:50:30+05:30", utc(2024, 5, 1, 8, 20, 30), 0},
        ParseCase{"NegativeOffset", "2024-01-14 22:30:00-03:30", utc(2024, 1, 15, 2, 0, 0), 0},
        ParseCase{"SecondsInOffset", "1800-01-01 00:53:28+00:53:28", utc(1800, 1, 1, 0, 0, 0), 0},
        ParseCase{"OffsetCrossesDate", "2024-12-31 23:30:00-01", utc(2025, 1, 1, 0, 30, 0), 0},
        ParseCase{"IsoSeparator", "2024-05-01T08:20:30Z", utc(2024, 5, 1, 8, 20, 30), 0},
        ParseCase{"BeforeCommonEra", "0001-12-31 23:00:00+00 BC", utc(0, 12, 31, 23, 0, 0), 0},
        ParseCase{"FiveDigitYear", "10000-01-01 00:00:00+00", utc(10000, 1, 1, 0, 0, 0), 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TimestampParse, YearOneInAWesternZoneIsTheUnsetValue) {
  // Adding five hours to 19:00 on the last day of 1 BC gives midnight on 1 January of year one,
  // which is the unset instant.
  auto t = Timestamp::ParseSql("0001-12-31 19:00:00-05 BC");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->IsZero());
  EXPECT_EQ(t->RFC3339(), "0001-01-01T00:00:00Z");
}

TEST(TimestampParse, ReadsBackWhatItSends) {
  ScopedZone zone("Asia/Kolkata");
  // The values are whole microseconds because SqlText keeps nothing finer. The last lies before
  // year one, so the BC suffix is written and read too, and its odd microsecond needs rounding
  // down from a negative count.
  for (auto t : {Timestamp::FromUnixMicros(1'714'551'630'123'456), Timestamp(),
                 Timestamp::FromUnixMicros(-62'200'000'000'000'001)}) {
    auto back = Timestamp::ParseSql(t.SqlText());
    ASSERT_TRUE(back) << t.SqlText();
    EXPECT_EQ(*back, t) << t.SqlText();
  }
}

class TimestampParseErrorTest : public ::testing::TestWithParam<std::string_view> {};

TEST_P(TimestampParseErrorTest, Refuses) {
  auto t = Timestamp::ParseSql(GetParam());
  ASSERT_FALSE(t);
  // The message repeats the whole input in quotes, including an empty one or a trailing space.
  EXPECT_EQ(t.error().Message(), "cannot parse timestamp \"" + std::string(GetParam()) + "\"");
}

// The rows include a missing offset, a point without digits, a one-digit offset, days that the
// month or year does not have, hour 24, a trailing space and ten fraction digits. Year 0000 is
// refused because that year is written as 0001 with BC.
INSTANTIATE_TEST_SUITE_P(Timestamp, TimestampParseErrorTest,
                         ::testing::Values("", "infinity", "2024-05-01", "2024-05-01 10:20:30",
                                           "2024-05-01 10:20:30.+02", "2024-05-01 10:20:30+2",
                                           "2024-02-30 10:20:30+00", "2023-02-29 10:20:30+00",
                                           "2024-13-01 10:20:30+00", "2024-05-01 24:00:00+00",
                                           "2024-05-01 10:60:30+00", "2024-05-01 10:20:30+00 ",
                                           "2024-05-01 10:20:30+02:60", "0000-01-01 00:00:00+00",
                                           "24-05-01 10:20:30+00",
                                           "2024-05-01 10:20:30.1234567891+00"),
                         testing::TextParamName());

}  // namespace
}  // namespace quillon
