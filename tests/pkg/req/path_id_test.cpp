/*
 * Checks how a path segment becomes an unsigned 64-bit id. ParseUint64 is tested alone with a
 * table of segments, then PathId with a request and a Recorder, where a bad segment must produce
 * the error answer and a good one must leave the recorder untouched.
 */
#include "pkg/req/path_id.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/recorder.hpp"

namespace quillon::req {
namespace {

struct IdCase {
  std::string_view name, segment;
  std::optional<std::uint64_t> want;
};

class ParseUint64Test : public ::testing::TestWithParam<IdCase> {};

TEST_P(ParseUint64Test, AcceptsOnlyPlainDecimals) {
  EXPECT_EQ(ParseUint64(GetParam().segment), GetParam().want);
}

// 9223372036854775808 is 2^63, which a signed parse would refuse, and 18446744073709551616 is
// 2^64, the first value that does not fit.
INSTANTIATE_TEST_SUITE_P(
    Req, ParseUint64Test,
    ::testing::Values(IdCase{"Zero", "0", 0}, IdCase{"LeadingZeros", "007", 7},
                      IdCase{"Max", "18446744073709551615", 18446744073709551615ull},
                      IdCase{"AboveSignedRange", "9223372036854775808", 9223372036854775808ull},
                      IdCase{"Overflow", "18446744073709551616", std::nullopt},
                      IdCase{"FarOverflow", "99999999999999999999", std::nullopt},
                      IdCase{"Negative", "-1", std::nullopt},
                      IdCase{"Fraction", "1.5", std::nullopt},
                      IdCase{"PlusSign", "+1", std::nullopt}, IdCase{"Space", " 1", std::nullopt},
                      IdCase{"Hex", "0x10", std::nullopt}, IdCase{"Empty", "", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PathId, AnswersInvalidIdForABadSegment) {
  testing::Recorder w;
  auto r = testing::NewRequest("GET", "/categories/abc");
  // No router runs here, so the path value is set by hand.
  r.SetPathValue("id", "abc");
  EXPECT_EQ(PathId(w, r), std::nullopt);
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), "invalid id\n");

  testing::Recorder ok;
  // The URL still ends in "abc", so getting 42 shows that the path value decides.
  r.SetPathValue("id", "42");
  EXPECT_EQ(PathId(ok, r), 42u);
  EXPECT_FALSE(ok.WroteHeader());
}

}  // namespace
}  // namespace quillon::req
