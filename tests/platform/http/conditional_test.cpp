#include "platform/http/conditional.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::http {
namespace {

using namespace std::chrono;
using Kind = Decision::Kind;
using RangeKind = RangeRequest::Kind;

// 1994-11-06 08:49:37 UTC, the example instant of the HTTP date grammar.
constexpr Seconds kSunday = sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + 37s;
const Seconds kNow = sys_days(year(2026) / December / 21) + hours(12);

struct DateCase {
  std::string_view name, value;
  std::optional<Seconds> want;
};
class ParseHTTPDateTest : public ::testing::TestWithParam<DateCase> {};
TEST_P(ParseHTTPDateTest, ReadsTheThreeFormsAndNothingElse) {
  EXPECT_EQ(ParseHTTPDate(GetParam().value, kNow), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    Http, ParseHTTPDateTest,
    ::testing::Values(
        DateCase{"ImfFixdate", "Sun, 06 Nov 1994 08:49:37 GMT", kSunday},
        DateCase{"Rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", kSunday},
        DateCase{"Asctime", "Sun Nov  6 08:49:37 1994", kSunday},
        DateCase{"AsctimeTwoDigitDay", "Wed Nov 16 08:49:37 1994", kSunday + days(10)},
        DateCase{"SurroundingBlanks", " Sun, 06 Nov 1994 08:49:37 GMT\t", kSunday},
        DateCase{"Rfc850NearYearIsThisCentury", "Monday, 06-Nov-76 08:49:37 GMT",
                 sys_days(year(2076) / November / 6) + hours(8) + minutes(49) + 37s},
        DateCase{"Rfc850FarYearIsTheLastCentury", "Sunday, 06-Nov-77 08:49:37 GMT",
                 sys_days(year(1977) / November / 6) + hours(8) + minutes(49) + 37s},
        DateCase{"LeapDay", "Thu, 29 Feb 2024 00:00:00 GMT", sys_days(year(2024) / February / 29)},
        DateCase{"NoLeapDay", "Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
        DateCase{"Day32", "Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        DateCase{"Hour24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        DateCase{"Minute60", "Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        DateCase{"OtherZone", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        DateCase{"LowerCaseZone", "Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
        DateCase{"OneDigitDay", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        DateCase{"UnknownMonth", "Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
        DateCase{"UnknownDay", "Sux, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        DateCase{"TrailingText", "Sun, 06 Nov 1994 08:49:37 GMT, x", std::nullopt},
        DateCase{"TwoDates", "Sun, 06 Nov 1994 08:49:37 GMT, Sun, 06 Nov 1994 08:49:37 GMT",
                 std::nullopt},
        DateCase{"Truncated", "Sun, 06 Nov 1994 08:4", std::nullopt},
        DateCase{"AsctimeBlankDay", "Sun Nov    08:49:37 1994", std::nullopt},
        DateCase{"PastTheSystemClock", "Sun Nov  6 08:49:37 3994", std::nullopt},
        DateCase{"BeforeTheSystemClock", "Sat, 01 Jan 1000 00:00:00 GMT", std::nullopt},
        DateCase{"EarlyButHeld", "Mon, 01 Jan 1900 00:00:00 GMT",
                 sys_days(year(1900) / January / 1)},
        DateCase{"Seconds", "784111777", std::nullopt}, DateCase{"Empty", "", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

struct MatchCase {
  std::string_view name, list, etag;
  bool hit;
};
class NoneMatchTest : public ::testing::TestWithParam<MatchCase> {};
TEST_P(NoneMatchTest, ComparesWeaklyAndRefusesMalformedLists) {
  EXPECT_EQ(NoneMatchHits(GetParam().list, GetParam().etag), GetParam().hit);
}
INSTANTIATE_TEST_SUITE_P(
    Http, NoneMatchTest,
    ::testing::Values(MatchCase{"Same", R"("a1")", R"("a1")", true},
                      MatchCase{"Other", R"("a2")", R"("a1")", false},
                      MatchCase{"WeakAskedStrongHeld", R"(W/"a1")", R"("a1")", true},
                      MatchCase{"StrongAskedWeakHeld", R"("a1")", R"(W/"a1")", true},
                      MatchCase{"InAList", R"("x", W/"y" ,"a1")", R"("a1")", true},
                      MatchCase{"EmptyElements", R"(, ,"a1",)", R"("a1")", true},
                      MatchCase{"Star", "*", R"("a1")", true},
                      MatchCase{"StarWithoutATag", " * ", "", true},
                      MatchCase{"NoTagHeld", R"("a1")", "", false},
                      MatchCase{"Unquoted", "a1", R"("a1")", false},
                      MatchCase{"CaseCounts", R"("A1")", R"("a1")", false},
                      MatchCase{"LowerCaseWeak", R"(w/"a1")", R"("a1")", false},
                      MatchCase{"MalformedAfterAHit", R"("a1", x)", R"("a1")", false},
                      MatchCase{"NoCommaBetween", R"("x" "a1")", R"("a1")", false},
                      MatchCase{"OpenQuote", R"("a1)", R"("a1")", false},
                      MatchCase{"SpaceInside", R"("a 1")", R"("a 1")", false},
                      MatchCase{"StarInAList", R"(*, "a1")", R"("a2")", false},
                      MatchCase{"Empty", "", R"("a1")", false}),
    [](const auto& p) { return std::string(p.param.name); });

constexpr std::int64_t kBig = std::numeric_limits<std::int64_t>::max();

struct RangeCase {
  std::string_view name, value;
  std::int64_t size;
  RangeRequest want;
};
class ParseRangeTest : public ::testing::TestWithParam<RangeCase> {};
TEST_P(ParseRangeTest, ClipsOneRangeAndIgnoresWhatItCannotRead) {
  EXPECT_EQ(ParseRange(GetParam().value, GetParam().size), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    Http, ParseRangeTest,
    ::testing::Values(
        RangeCase{"Closed", "bytes=0-99", 1000, {RangeKind::kOne, {0, 99}}},
        RangeCase{"OneByte", "bytes=5-5", 1000, {RangeKind::kOne, {5, 5}}},
        RangeCase{"LastByte", "bytes=999-999", 1000, {RangeKind::kOne, {999, 999}}},
        RangeCase{"Open", "bytes=900-", 1000, {RangeKind::kOne, {900, 999}}},
        RangeCase{"Suffix", "bytes=-100", 1000, {RangeKind::kOne, {900, 999}}},
        RangeCase{"SuffixOfOne", "bytes=-1", 1000, {RangeKind::kOne, {999, 999}}},
        RangeCase{"SuffixPastTheStart", "bytes=-5000", 1000, {RangeKind::kOne, {0, 999}}},
        RangeCase{"EndPastTheEnd", "bytes=10-5000", 1000, {RangeKind::kOne, {10, 999}}},
        RangeCase{"UnitWithoutCase", "Bytes=0-0", 10, {RangeKind::kOne, {0, 0}}},
        RangeCase{"BlanksAroundTheList", " bytes= 1-2 ,", 10, {RangeKind::kOne, {1, 2}}},
        RangeCase{"HugeEnd", "bytes=1-99999999999999999999999", 10, {RangeKind::kOne, {1, 9}}},
        RangeCase{"HugeSuffix", "bytes=-99999999999999999999", 10, {RangeKind::kOne, {0, 9}}},
        RangeCase{"LargestFile", "bytes=-1", kBig, {RangeKind::kOne, {kBig - 1, kBig - 1}}},
        RangeCase{"StartAtTheEnd", "bytes=1000-", 1000, {RangeKind::kUnsatisfiable, {}}},
        RangeCase{"StartPastTheEnd", "bytes=2000-3000", 1000, {RangeKind::kUnsatisfiable, {}}},
        RangeCase{"HugeStart", "bytes=99999999999999999999-", 10, {RangeKind::kUnsatisfiable, {}}},
        RangeCase{"EmptySuffix", "bytes=-0", 1000, {RangeKind::kUnsatisfiable, {}}},
        RangeCase{"EmptyFile", "bytes=0-", 0, {RangeKind::kUnsatisfiable, {}}},
        RangeCase{"SuffixOfAnEmptyFile", "bytes=-5", 0, {RangeKind::kUnsatisfiable, {}}},
        RangeCase{"Two", "bytes=0-1,5-6", 1000, {RangeKind::kSeveral, {}}},
        RangeCase{"TwoUnsatisfiable", "bytes=2000-,3000-", 1000, {RangeKind::kSeveral, {}}},
        RangeCase{"OtherUnit", "items=0-1", 1000, {}}, RangeCase{"NoUnit", "0-1", 1000, {}},
        RangeCase{"NoSet", "bytes=", 1000, {}}, RangeCase{"OnlyCommas", "bytes=,,", 1000, {}},
        RangeCase{"BlankBeforeEquals", "bytes =0-1", 1000, {}},
        RangeCase{"BlankInsideARange", "bytes=0 -1", 1000, {}},
        RangeCase{"Backwards", "bytes=5-4", 1000, {}}, RangeCase{"NoDash", "bytes=5", 1000, {}},
        RangeCase{"Dash", "bytes=-", 1000, {}}, RangeCase{"Signed", "bytes=+1-2", 1000, {}},
        RangeCase{"Negative", "bytes=-1-2", 1000, {}}, RangeCase{"Hex", "bytes=0x1-2", 1000, {}},
        RangeCase{"MalformedSecond", "bytes=0-1,x", 1000, {}}, RangeCase{"Empty", "", 1000, {}}),
    [](const auto& p) { return std::string(p.param.name); });

constexpr std::string_view kTag = R"("9b2cf535f27731c974343645a3985328")";
const Validators kCurrent{kTag, kSunday};

TEST(IfRange, HoldsOnlyForTheSameStrongTagOrTheExactDate) {
  struct Case {
    std::string_view value;
    Validators current;
    bool holds;
  };
  for (const Case& c : {
           Case{kTag, kCurrent, true},
           Case{R"("other")", kCurrent, false},
           Case{R"(W/"9b2cf535f27731c974343645a3985328")", kCurrent, false},
           Case{kTag, {R"(W/"9b2cf535f27731c974343645a3985328")", kSunday}, false},
           Case{kTag, {"", kSunday}, false},
           Case{"Sun, 06 Nov 1994 08:49:37 GMT", kCurrent, true},
           Case{"Sunday, 06-Nov-94 08:49:37 GMT", kCurrent, true},
           Case{"Sun, 06 Nov 1994 08:49:38 GMT", kCurrent, false},
           Case{"Sun, 06 Nov 1994 08:49:36 GMT", kCurrent, false},
           Case{"Sun, 06 Nov 1994 08:49:37 GMT", {kTag, std::nullopt}, false},
           Case{R"("9b2cf535f27731c974343645a3985328)", kCurrent, false},
           Case{"yesterday", kCurrent, false},
           Case{"", kCurrent, false},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IfRangeHolds(c.value, c.current, kNow), c.holds);
  }
}

Headers fields(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
  Headers h;
  for (const auto& [name, value] : list) h.Add(name, std::string(value));
  return h;
}

TEST(Decide, WeighsTheFieldsInTheirOrder) {
  const std::string later = "Sun, 06 Nov 1994 08:49:38 GMT";
  const std::string earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string exact = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    std::string_view name;
    Headers request;
    std::string_view method = "GET";
    bool ranges = true;
    Decision want;
  };
  const Case cases[] = {
      {"Plain", {}, "GET", true, {Kind::kWhole, {}}},
      {"TagMatches", fields({{"If-None-Match", kTag}}), "GET", true, {Kind::kNotModified, {}}},
      {"TagMatchesOnAHead",
       fields({{"If-None-Match", kTag}}),
       "HEAD",
       true,
       {Kind::kNotModified, {}}},
      {"TagOnItsSecondLine",
       fields({{"If-None-Match", R"("x")"}, {"If-None-Match", kTag}}),
       "GET",
       true,
       {Kind::kNotModified, {}}},
      {"TagDiffers", fields({{"If-None-Match", R"("x")"}}), "GET", true, {Kind::kWhole, {}}},
      {"TagWinsOverAMatchingDate",
       fields({{"If-None-Match", R"("x")"}, {"If-Modified-Since", later}}),
       "GET",
       true,
       {Kind::kWhole, {}}},
      {"MalformedTagStillWins",
       fields({{"If-None-Match", "x"}, {"If-Modified-Since", later}}),
       "GET",
       true,
       {Kind::kWhole, {}}},
      {"NotModifiedSince",
       fields({{"If-Modified-Since", later}}),
       "GET",
       true,
       {Kind::kNotModified, {}}},
      {"NotModifiedSinceTheSameSecond",
       fields({{"If-Modified-Since", exact}}),
       "HEAD",
       true,
       {Kind::kNotModified, {}}},
      {"ModifiedSince", fields({{"If-Modified-Since", earlier}}), "GET", true, {Kind::kWhole, {}}},
      {"SinceAFutureDate",
       fields({{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}),
       "GET",
       true,
       {Kind::kWhole, {}}},
      {"SinceTwoDates",
       fields({{"If-Modified-Since", later}, {"If-Modified-Since", later}}),
       "GET",
       true,
       {Kind::kWhole, {}}},
      {"SinceNoDate", fields({{"If-Modified-Since", "now"}}), "GET", true, {Kind::kWhole, {}}},
      {"Range", fields({{"Range", "bytes=-10"}}), "GET", true, {Kind::kPartial, {990, 999}}},
      {"RangeOnAHead", fields({{"Range", "bytes=0-1"}}), "HEAD", true, {Kind::kWhole, {}}},
      {"RangeNotOffered", fields({{"Range", "bytes=0-1"}}), "GET", false, {Kind::kWhole, {}}},
      {"RangePastTheEnd",
       fields({{"Range", "bytes=1000-"}}),
       "GET",
       true,
       {Kind::kUnsatisfiable, {}}},
      {"TwoRangeLines",
       fields({{"Range", "bytes=0-1"}, {"Range", "bytes=2-3"}}),
       "GET",
       true,
       {Kind::kWhole, {}}},
      {"SeveralRanges", fields({{"Range", "bytes=0-1,4-5"}}), "GET", true, {Kind::kWhole, {}}},
      {"IfRangeHolds",
       fields({{"Range", "bytes=10-"}, {"If-Range", kTag}}),
       "GET",
       true,
       {Kind::kPartial, {10, 999}}},
      {"IfRangeByDate",
       fields({{"Range", "bytes=10-"}, {"If-Range", exact}}),
       "GET",
       true,
       {Kind::kPartial, {10, 999}}},
      {"IfRangeStale",
       fields({{"Range", "bytes=10-"}, {"If-Range", R"("x")"}}),
       "GET",
       true,
       {Kind::kWhole, {}}},
      {"IfRangeWeak",
       fields({{"Range", "bytes=10-"}, {"If-Range", R"(W/"9b2cf535f27731c974343645a3985328")"}}),
       "GET",
       true,
       {Kind::kWhole, {}}},
      {"IfRangeStaleBeforeAnUnsatisfiableRange",
       fields({{"Range", "bytes=5000-"}, {"If-Range", later}}),
       "GET",
       true,
       {Kind::kWhole, {}}},
      {"NotModifiedBeforeTheRange",
       fields({{"Range", "bytes=5000-"}, {"If-None-Match", "*"}}),
       "GET",
       true,
       {Kind::kNotModified, {}}},
      {"IfRangeWithoutRange", fields({{"If-Range", R"("x")"}}), "GET", true, {Kind::kWhole, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision got = Decide(c.request, c.method, kCurrent, 1000, c.ranges, kNow);
    EXPECT_EQ(got.Which, c.want.Which);
    EXPECT_EQ(got.Range, c.want.Range);
  }
}

TEST(Decide, WithoutALastModifiedADateNeverAnswersNotModified) {
  const Headers since = fields({{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
  EXPECT_EQ(Decide(since, "GET", {kTag, std::nullopt}, 10, true, kNow).Which, Kind::kWhole);
}

}  // namespace
}  // namespace quillon::http
