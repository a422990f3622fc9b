/*
 * Checks the ASCII helpers for byte classes, case folding and mapping, and trimming. The class
 * functions are compared with <cctype> byte by byte, while the finer rules sit in tables: a struct
 * holds the input and the expected results, a TEST_P body checks one row, and
 * INSTANTIATE_TEST_SUITE_P makes a test of each row, named by its name field. The tests share no
 * state, so their order does not matter. Bytes from 0x80 up recur in the tables because they are
 * negative where char is signed, which upsets range checks written for 0 to 127.
 */
#include "platform/ascii.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

namespace quillon {
namespace {

using namespace std::string_view_literals;

// Usable in constant expressions: the router and the writers build tables from these.
static_assert(ascii::EqualFold("Content-Length", "content-LENGTH"));
// HexValue reports "not a hex digit" as -1, since 0 is already the value of '0'; callers have to
// test for a negative result before using it.
static_assert(ascii::HexValue('F') == 15 && ascii::HexValue('g') == -1);
static_assert(ascii::TrimOws(" \tgzip\t ") == "gzip");
static_assert(ascii::IsTokenChar('~') && !ascii::IsTokenChar(':'));

// The process runs in the "C" locale, whose <cctype> classes are the ASCII ones: an oracle that
// shares no code with ours, over every byte, handed over both as unsigned char and as char.
TEST(AsciiClasses, AgreeWithTheCLocaleForEveryByte) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    // The <cctype> functions are undefined for negative arguments other than EOF, so they are
    // given u. The helpers have to cope with c itself.
    const auto u = static_cast<unsigned char>(b);
    const auto c = static_cast<char>(b);  // negative from 0x80 up where char is signed
    SCOPED_TRACE(b);
    // The C functions return some nonzero int for "yes", not necessarily 1, so each result is
    // reduced to a bool before the comparison.
    EXPECT_EQ(ascii::IsAlpha(c), std::isalpha(u) != 0);
    EXPECT_EQ(ascii::IsUpper(c), std::isupper(u) != 0);
    EXPECT_EQ(ascii::IsLower(c), std::islower(u) != 0);
    EXPECT_EQ(ascii::IsDigit(c), std::isdigit(u) != 0);
    EXPECT_EQ(ascii::IsAlnum(c), std::isalnum(u) != 0);
    EXPECT_EQ(ascii::IsHexDigit(c), std::isxdigit(u) != 0);
    EXPECT_EQ(ascii::IsSpace(c), std::isspace(u) != 0);
    EXPECT_EQ(ascii::IsControl(c), std::iscntrl(u) != 0);
    EXPECT_EQ(ascii::IsPrint(c), std::isprint(u) != 0);
    // std::tolower returns an int from 0 to 255. Without the cast, byte 0xE9 would compare 233
    // with -23 where char is signed, and the check would fail although the bytes agree.
    EXPECT_EQ(ascii::ToLower(c), static_cast<char>(std::tolower(u)));
    EXPECT_EQ(ascii::ToUpper(c), static_cast<char>(std::toupper(u)));
    // Byte 0x80 is 128 as u but -128 as a signed c. A plain "less than 0x20" test would call c a
    // control byte and u not, so both forms must give one answer.
    EXPECT_EQ(ascii::IsControl(u), ascii::IsControl(c));
  }
}

// One byte with its expected answers; hex is -1 for a byte that is no hex digit. The name becomes
// part of the test's name, so it must be unique in the table and hold no spaces or punctuation.
struct ByteCase {
  std::string_view name;
  char byte;
  bool token, ows;
  int hex;
  // GoogleTest finds this friend by argument-dependent lookup and prints the name for the
  // parameter, where it would otherwise dump the bytes of the struct.
  friend void PrintTo(const ByteCase& c, std::ostream* os) { *os << c.name; }
};

class AsciiByteTest : public ::testing::TestWithParam<ByteCase> {};

TEST_P(AsciiByteTest, TokenOwsAndHexValue) {
  const ByteCase& c = GetParam();
  EXPECT_EQ(ascii::IsTokenChar(c.byte), c.token);
  EXPECT_EQ(ascii::IsOws(c.byte), c.ows);
  EXPECT_EQ(ascii::HexValue(c.byte), c.hex);
}

// Most rows sit on an edge where an off-by-one would show: '/' and ':' enclose the digits, '@' and
// '[' the capitals, '`' and '{' the small letters. 'F' and 'G' part the hex digits from the other
// letters: both are token characters, but their hex values are 15 and -1. Line feed is neither
// token nor OWS, although IsSpace accepts it.
INSTANTIATE_TEST_SUITE_P(
    Ascii, AsciiByteTest,
    ::testing::Values(
        ByteCase{"Nul", '\0', false, false, -1}, ByteCase{"Tab", '\t', false, true, -1},
        ByteCase{"LineFeed", '\n', false, false, -1}, ByteCase{"Space", ' ', false, true, -1},
        ByteCase{"Bang", '!', true, false, -1}, ByteCase{"Quote", '"', false, false, -1},
        ByteCase{"Paren", '(', false, false, -1}, ByteCase{"Comma", ',', false, false, -1},
        ByteCase{"Slash", '/', false, false, -1}, ByteCase{"Zero", '0', true, false, 0},
        ByteCase{"Nine", '9', true, false, 9}, ByteCase{"Colon", ':', false, false, -1},
        ByteCase{"Equals", '=', false, false, -1}, ByteCase{"At", '@', false, false, -1},
        ByteCase{"UpperA", 'A', true, false, 10}, ByteCase{"UpperF", 'F', true, false, 15},
        ByteCase{"UpperG", 'G', true, false, -1}, ByteCase{"Bracket", '[', false, false, -1},
        ByteCase{"Backslash", '\\', false, false, -1}, ByteCase{"Caret", '^', true, false, -1},
        ByteCase{"Backtick", '`', true, false, -1}, ByteCase{"LowerA", 'a', true, false, 10},
        ByteCase{"LowerF", 'f', true, false, 15}, ByteCase{"LowerG", 'g', true, false, -1},
        ByteCase{"Brace", '{', false, false, -1}, ByteCase{"Pipe", '|', true, false, -1},
        ByteCase{"Tilde", '~', true, false, -1}, ByteCase{"Delete", '\x7f', false, false, -1},
        ByteCase{"FirstHigh", '\x80', false, false, -1},
        ByteCase{"NoBreakSpace", '\xa0', false, false, -1},
        ByteCase{"HighB0", '\xb0', false, false, -1},  // 0xB0 - '0' lands in 0..9 if signed
        ByteCase{"LastHigh", '\xff', false, false, -1}),
    [](const auto& p) { return std::string(p.param.name); });

// Two texts and whether they are equal once ASCII case is ignored.
struct FoldCase {
  std::string_view name, a, b;
  bool equal;
  friend void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }
};

class EqualFoldTest : public ::testing::TestWithParam<FoldCase> {};

TEST_P(EqualFoldTest, FoldsAsciiLettersOnly) {
  const FoldCase& c = GetParam();
  EXPECT_EQ(ascii::EqualFold(c.a, c.b), c.equal);
  // The swapped call checks symmetry. In the "Prefix" row it puts the shorter text first, so a
  // comparison that stopped at the end of its first argument would wrongly report a match.
  EXPECT_EQ(ascii::EqualFold(c.b, c.a), c.equal);
}

// '@' and '`' are 0x40 and 0x60, '[' and '{' are 0x5B and 0x7B: each pair differs just in bit
// 0x20, as 'A' and 'a' do, so folding by setting that bit without checking for a letter would make
// them equal. The second bytes of É and é, 0x89 and 0xA9, differ in the same way. The sv suffix
// keeps the bytes after the NUL; without it the last row would compare merely "a" with "A".
INSTANTIATE_TEST_SUITE_P(
    Ascii, EqualFoldTest,
    ::testing::Values(FoldCase{"SameText", "Host", "Host", true},
                      FoldCase{"MixedCase", "Content-Type", "cONTENT-tYPE", true},
                      FoldCase{"BothEmpty", "", "", true}, FoldCase{"OneEmpty", "", "a", false},
                      FoldCase{"Prefix", "Connection", "Connect", false},
                      FoldCase{"OtherLetter", "gzip", "gzIq", false},
                      FoldCase{"AtIsNotBacktick", "@", "`", false},
                      FoldCase{"BracketIsNotBrace", "[", "{", false},
                      FoldCase{"DigitsStay", "100-continue", "100-CONTINUE", true},
                      // Non-ASCII letters are bytes, not letters: É and é differ.
                      FoldCase{"AccentedLetters", "\xc3\x89", "\xc3\xa9", false},
                      FoldCase{"KelvinSignIsNotK", "\xe2\x84\xaa", "k", false},
                      FoldCase{"EmbeddedNul", "a\0b"sv, "A\0B"sv, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AsciiCase, StartsWithFold) {
  EXPECT_TRUE(ascii::StartsWithFold("HTTPS://example.com/", "https://"));
  EXPECT_TRUE(ascii::StartsWithFold("http://", "http://"));
  // Six bytes cannot start with a prefix of seven, even though they all match; the length has to
  // be checked before the bytes are compared.
  EXPECT_FALSE(ascii::StartsWithFold("http:/", "http://"));
  EXPECT_FALSE(ascii::StartsWithFold("ftp://x", "http://"));
  // An empty prefix matches any text.
  EXPECT_TRUE(ascii::StartsWithFold("anything", ""));
}

TEST(AsciiCase, MapsAsciiLettersAndKeepsEveryOtherByte) {
  EXPECT_EQ(ascii::Lower("Content-Type: TEXT/Html"), "content-type: text/html");
  EXPECT_EQ(ascii::Upper("get /a-Z_09"), "GET /A-Z_09");
  EXPECT_EQ(ascii::Lower("\xc3\x80\xc3\x89"), "\xc3\x80\xc3\x89");  // ÀÉ stay as they are
  EXPECT_EQ(ascii::Upper("\xc3\xa0"), "\xc3\xa0");
  // These four bytes lie directly outside the two letter ranges, so a range one too wide would
  // change at least one of them.
  EXPECT_EQ(ascii::Lower("@[`{"), "@[`{");
  EXPECT_EQ(ascii::Lower(""), "");
}

TEST(AsciiCase, LowerFirstTouchesOnlyTheFirstByte) {
  EXPECT_EQ(ascii::LowerFirst("Address already in use"), "address already in use");
  // The capitals of "Such" and "File" survive, which tells this apart from Lower.
  EXPECT_EQ(ascii::LowerFirst("No Such File"), "no Such File");
  EXPECT_EQ(ascii::LowerFirst("already lower"), "already lower");
  EXPECT_EQ(ascii::LowerFirst("\xc3\x89tat"), "\xc3\x89tat");  // a non-ASCII first letter stays
  EXPECT_EQ(ascii::LowerFirst(""), "");
}

// An input, the set of bytes to remove, and the results of trimming the left end, the right end
// and both. The set is a list of single bytes in any order, not a word to be matched.
struct TrimCase {
  std::string_view name, in, chars, left, right, both;
  friend void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesOnlyTheGivenBytesAtTheEnds) {
  const TrimCase& c = GetParam();
  EXPECT_EQ(ascii::TrimLeft(c.in, c.chars), c.left);
  EXPECT_EQ(ascii::TrimRight(c.in, c.chars), c.right);
  EXPECT_EQ(ascii::Trim(c.in, c.chars), c.both);
}

// Trimming stops at the first byte outside the set, so with kOws the leading "\r" of "\r\n a \r\n"
// shields the space behind it and nothing is removed. In "Slashes" the inner '/' stays for the
// same reason. The NUL row needs the sv suffix, since a plain literal would end at its first byte
// and test an empty text.
INSTANTIATE_TEST_SUITE_P(
    Ascii, TrimTest,
    ::testing::Values(TrimCase{"Ows", " \t a b \t ", ascii::kOws, "a b \t ", " \t a b", "a b"},
                      TrimCase{"OwsKeepsLineEnds", "\r\n a \r\n", ascii::kOws, "\r\n a \r\n",
                               "\r\n a \r\n", "\r\n a \r\n"},
                      TrimCase{"SpaceSet", "\v\f\r\n\t x y \t\n\r\f\v", ascii::kSpace,
                               "x y \t\n\r\f\v", "\v\f\r\n\t x y", "x y"},
                      TrimCase{"OnlyTrimmed", " \t \t", ascii::kOws, "", "", ""},
                      TrimCase{"Empty", "", ascii::kSpace, "", "", ""},
                      TrimCase{"NothingToTrim", "a", ascii::kSpace, "a", "a", "a"},
                      TrimCase{"Slashes", "//media/photos//", "/", "media/photos//",
                               "//media/photos", "media/photos"},
                      TrimCase{"NulIsNotSpace", "\0 a \0"sv, ascii::kSpace, "\0 a \0"sv,
                               "\0 a \0"sv, "\0 a \0"sv},
                      TrimCase{"NoBreakSpaceIsNotSpace", "\xc2\xa0x\xc2\xa0", ascii::kSpace,
                               "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AsciiTrim, TrimOwsIsTheFieldValueTrim) {
  EXPECT_EQ(ascii::TrimOws("\t text/plain ; charset=utf-8 \t"), "text/plain ; charset=utf-8");
  // The line feed is not OWS: both spaces go and it alone remains. The spaces around ';' in the
  // line above stay because they are not at an end.
  EXPECT_EQ(ascii::TrimOws(" \n "), "\n");
}

}  // namespace
}  // namespace quillon
