/*
 * Feeds literal text to ParseDotenv and compares either the full list of pairs or the exact error
 * message; no file or environment variable is involved. Three tables share one test body and cover
 * line syntax, quoting and comments, and references to earlier lines. A separate test checks the
 * size limit that keeps repeated references from growing a value without bound.
 */
#include "config/dotenv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace quillon::config {
namespace {

// One input and its outcome. When error is set, want is ignored; rows that succeed leave error out
// and get nullopt.
struct ParseCase {
  std::string_view name;
  std::string_view text;
  // Compared as an ordered list, so order and duplicate names count.
  EnvPairs want;
  std::optional<std::string> error = std::nullopt;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class ParseDotenvTest : public ::testing::TestWithParam<ParseCase> {};

// A row expects either an error or pairs, and the error branch returns early because a failed
// result has no pairs to compare.
TEST_P(ParseDotenvTest, ParsesInFileOrder) {
  const ParseCase& c = GetParam();
  auto got = ParseDotenv(c.text);
  if (c.error) {
    // The size is read only if the assertion fails, which is when a value exists.
    ASSERT_FALSE(got.has_value()) << "parsed " << got->size() << " pairs";
    EXPECT_EQ(got.error().Message(), *c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c.want);
}

// The first "=" or ":" ends the name, so A=b=c gives "b=c". "export" is a prefix only when a blank
// follows; otherwise it belongs to the name. Duplicates are kept, leaving the choice to the
// caller. Errors quote the line from the name on, without leading blanks or the export prefix, and
// the two-byte É is quoted as one character.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseDotenvTest,
    ::testing::Values(
        ParseCase{"Plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
        ParseCase{"NoFinalLineFeed", "A=1", {{"A", "1"}}},
        ParseCase{"CrLfLines", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"BlankAndCommentLines",
                  "\n   \n\t\n# note\n   # indented note\nA=1\n#B=2\n",
                  {{"A", "1"}}},
        ParseCase{"ExportPrefix", "export A=1\nexport\t B=2\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"ExportWithoutBlankIsName",
                  "exportA=1\nexport=2\n",
                  {{"exportA", "1"}, {"export", "2"}}},
        ParseCase{"ColonSeparator", "A: 1\nB:2\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"FirstSeparatorEndsName", "A=b=c\nD=e:f\n", {{"A", "b=c"}, {"D", "e:f"}}},
        ParseCase{"NameTrimmedAndMayHoldDotsAndSpaces", "  a.b c_1 \t= x\n", {{"a.b c_1", "x"}}},
        ParseCase{"DuplicatesKept", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
        ParseCase{"BadNameCharacter",
                  "FOO-BAR=1\n",
                  {},
                  R"(unexpected character "-" in variable name near "FOO-BAR=1")"},
        ParseCase{"BadNameCharacterAfterExport",
                  "export $X=1 # c\nY=2\n",
                  {},
                  R"(unexpected character "$" in variable name near "$X=1 # c")"},
        ParseCase{"NonAsciiNameCharacterQuotedWhole",
                  "CAFÉ=1\n",
                  {},
                  R"(unexpected character "É" in variable name near "CAFÉ=1")"},
        ParseCase{"NoSeparator", "A\n", {}, R"(missing "=" after variable name near "A")"},
        ParseCase{"EmptyName", " =1\n", {}, R"(missing variable name near "=1")"}),
    [](const auto& p) { return std::string(p.param.name); });

// In an unquoted value the last "#" after a blank starts the comment, so "a #b #c" gives "a #b",
// but a value that begins with "#" is kept. Single quotes take text literally: \' doesn't close
// the value, and its backslash stays. Double quotes decode \n, \r, \" and \\, drop the backslash
// of an unknown escape (\q gives q) and turn CRLF into a line feed. An unterminated value is
// quoted in the error up to the end of its first line.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseDotenvTest,
    ::testing::Values(
        ParseCase{"UnquotedTrimmed", "A=   x  y \t\n", {{"A", "x  y"}}},
        ParseCase{"UnquotedEmpty", "A=\nB=  \nC=2\n", {{"A", ""}, {"B", ""}, {"C", "2"}}},
        ParseCase{"CommentAfterBlankCut",
                  "MINIO_BUCKET=photos # the bucket\n",
                  {{"MINIO_BUCKET", "photos"}}},
        ParseCase{"HashAfterLetterKept", "A=pho#tos\n", {{"A", "pho#tos"}}},
        ParseCase{"LastHashAfterBlankStartsComment", "A=a #b #c\n", {{"A", "a #b"}}},
        ParseCase{"LeadingHashIsValue", "A= #b\n", {{"A", "#b"}}},
        ParseCase{"UnquotedBackslashKept", "A=C:\\dir\\n\n", {{"A", "C:\\dir\\n"}}},
        ParseCase{"SingleQuotedLiteral",
                  "A=1\nB='x $A ${A} \\n #c'\n",
                  {{"A", "1"}, {"B", "x $A ${A} \\n #c"}}},
        ParseCase{"SingleQuotedSpansLines", "A='one\ntwo'\nB=2\n", {{"A", "one\ntwo"}, {"B", "2"}}},
        ParseCase{"SingleQuotedEscapedQuoteStaysInside", "A='it\\'s'\n", {{"A", "it\\'s"}}},
        ParseCase{"DoubleQuotedKeepsComment",
                  "MINIO_BUCKET=\"photos # c\"\n",
                  {{"MINIO_BUCKET", "photos # c"}}},
        ParseCase{"DoubleQuotedKeepsBlanks", "A=\"  x  \"\n", {{"A", "  x  "}}},
        ParseCase{"DoubleQuotedEscapes", R"(A="a\nb\rc\"d\\e\qf")", {{"A", "a\nb\rc\"d\\eqf"}}},
        ParseCase{
            "DoubleQuotedSpansLines", "A=\"one\r\ntwo\"\nB=2\n", {{"A", "one\ntwo"}, {"B", "2"}}},
        ParseCase{
            "TextAfterClosingQuoteIgnored", "A=\"x\" # c\nB='y'z\n", {{"A", "x"}, {"B", "y"}}},
        ParseCase{"EmptyQuoted", "A=\"\"\nB=''\n", {{"A", ""}, {"B", ""}}},
        ParseCase{"UnterminatedDouble", "A=\"abc\n", {}, "unterminated quoted value \"abc"},
        ParseCase{
            "UnterminatedSingleAcrossLines", "A='abc\nB=2\n", {}, "unterminated quoted value 'abc"},
        ParseCase{
            "QuoteBeforeEndIsEscaped", "A=\"abc\\\"\n", {}, "unterminated quoted value \"abc\\\""}),
    [](const auto& p) { return std::string(p.param.name); });

// A reference takes the most recent value from the lines above; an unknown name, the line's own
// name included, gives nothing. Names are upper case and run as far as they can: in $A_1.$A the
// first is A_1, and the unset A leaves "x.". A backslash keeps the dollar sign, but in double
// quotes an escaped backslash is consumed first, so \\$A with A=1 gives \1.
INSTANTIATE_TEST_SUITE_P(
    References, ParseDotenvTest,
    ::testing::Values(
        ParseCase{"BracedEarlierLine",
                  "BASE=80\nPORT=\"${BASE}00\"\n",
                  {{"BASE", "80"}, {"PORT", "8000"}}},
        ParseCase{
            "LaterLineNotSeen", "PORT=\"${BASE}00\"\nBASE=80\n", {{"PORT", "00"}, {"BASE", "80"}}},
        ParseCase{"UnbracedInUnquoted", "A=x\nB=$A-y\n", {{"A", "x"}, {"B", "x-y"}}},
        ParseCase{
            "NameRunsOverDigitsAndUnderscore", "A_1=x\nB=$A_1.$A\n", {{"A_1", "x"}, {"B", "x."}}},
        ParseCase{
            "MostRecentEarlierValue", "A=1\nA=2\nB=$A\n", {{"A", "1"}, {"A", "2"}, {"B", "2"}}},
        ParseCase{"OwnLineNotSeen", "A=$A!\n", {{"A", "!"}}},
        ParseCase{"BackslashKeepsDollarUnquoted", "A=1\nB=\\$A\n", {{"A", "1"}, {"B", "$A"}}},
        ParseCase{
            "BackslashKeepsDollarDoubleQuoted", "A=1\nB=\"\\${A}\"\n", {{"A", "1"}, {"B", "${A}"}}},
        ParseCase{
            "EscapedBackslashThenReference", "A=1\nB=\"\\\\$A\"\n", {{"A", "1"}, {"B", "\\1"}}},
        ParseCase{"LowerCaseIsNoReference", "a=1\nB=$a ${a}\n", {{"a", "1"}, {"B", "$a ${a}"}}},
        ParseCase{"UnclosedBraceIsLiteral", "A=1\nB=${A\n", {{"A", "1"}, {"B", "${A"}}},
        ParseCase{"LoneDollar", "A=5$\nB=\"$ $\"\n", {{"A", "5$"}, {"B", "$ $"}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ParseDotenv, RefusesAValueThatReferencesBlowUp) {
  // Thirty doublings of 16 bytes would ask for 16 GiB.
  std::string text = "A=0123456789abcdef\n";
  // The value has 16 * 2^n bytes after n doublings: 16 doublings give exactly 1048576, which is
  // still allowed, and the 17th is the first to exceed it. The limit has to be applied during
  // expansion, before the later lines multiply the size further.
  for (int i = 0; i < 30; ++i) text += "A=$A$A\n";
  auto got = ParseDotenv(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "value of A is longer than 1048576 bytes once references are expanded");
  // Up to the limit, doubling works as before.
  auto small = ParseDotenv("A=ab\nA=$A$A\nA=$A$A\n");
  ASSERT_TRUE(small.has_value());
  // The three A pairs are all kept, so back() is the last one: ab, abab, abababab.
  EXPECT_EQ(small->back().second, "abababab");
}

}  // namespace
}  // namespace quillon::config
