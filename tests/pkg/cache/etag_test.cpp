#include "pkg/cache/etag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::cache {
namespace {

TEST(ETagOf, IsAQuotedStrongTagThatFollowsTheBytes) {
  const std::string tag = ETagOf("application/json", "[]\n");
  ASSERT_EQ(tag.size(), 34u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", 1), 33u);
  EXPECT_EQ(tag, ETagOf("application/json", "[]\n"));
  EXPECT_NE(tag, ETagOf("application/json", "[] "));
  EXPECT_NE(tag, ETagOf("text/plain", "[]\n"));
  // Type and body are kept apart: moving a byte across the boundary changes the tag.
  EXPECT_NE(ETagOf("ab", "c"), ETagOf("a", "bc"));
}

struct MatchCase {
  std::string name;
  std::vector<std::string> fields;
  bool want;
};

class NoneMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(NoneMatchTest, ComparesWeakly) {
  EXPECT_EQ(NoneMatch(GetParam().fields, "\"abc\""), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cache, NoneMatchTest,
    ::testing::Values(MatchCase{"Absent", {}, false}, MatchCase{"Empty", {""}, false},
                      MatchCase{"Same", {"\"abc\""}, true}, MatchCase{"Other", {"\"abd\""}, false},
                      MatchCase{"Unquoted", {"abc"}, false},
                      MatchCase{"WeakPrefixIgnored", {"W/\"abc\""}, true},
                      MatchCase{"LowerCaseWeakPrefixIsNotOne", {"w/\"abc\""}, false},
                      MatchCase{"Star", {"*"}, true}, MatchCase{"StarWithSpace", {" * "}, true},
                      MatchCase{"StarPrefixIsNotStar", {"*abc"}, false},
                      MatchCase{"InAList", {"\"x\", W/\"y\" ,\"abc\""}, true},
                      MatchCase{"ListWithoutSpaces", {"\"x\",\"abc\""}, true},
                      MatchCase{"EmptyMembers", {" , ,\"abc\","}, true},
                      MatchCase{"InASecondField", {"\"x\"", "\"abc\""}, true},
                      MatchCase{"CommaInsideATag", {"\"a,b\", \"abc\""}, true},
                      MatchCase{"UnterminatedTag", {"\"abc"}, false},
                      MatchCase{"TagWithSpaceInside", {"\"ab c\", \"abc\""}, false},
                      MatchCase{"StarInAList", {"*", "\"x\""}, false},
                      MatchCase{"JunkStopsTheList", {"junk, \"abc\""}, false},
                      MatchCase{"JunkInOneFieldSpoilsTheList", {"junk", "\"abc\""}, false},
                      MatchCase{"Substring", {"\"abcd\""}, false},
                      MatchCase{"QuotesMissing", {"\"\""}, false}),
    [](const auto& p) { return p.param.name; });

TEST(NoneMatch, AWeakCurrentTagMatchesItsStrongForm) {
  EXPECT_TRUE(NoneMatch({"\"abc\""}, "W/\"abc\""));
}

}  // namespace
}  // namespace quillon::cache
