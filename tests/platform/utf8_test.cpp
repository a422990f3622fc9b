/*
 * Two tables of named cases drive the decoder and the encoder through parameterized tests, with
 * inputs taken mostly from the edges of each sequence length. Decoding is judged by the returned
 * size first: zero means refusal, and the rune is compared only for input that should be accepted.
 * The encoder test passes its output back through the decoder, so a failure there can come from
 * either side. Compile-time checks and a sweep over the 256 byte values complete the set.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace quillon {
namespace {

using namespace std::string_view_literals;

// Needs Decode to stay usable in constant expressions, or the build stops here. The payload bits
// are 2, 2 and 0x2C: 0x2000 + 0x80 + 0x2C = 0x20AC.
static_assert(utf8::Decode("\xe2\x82\xac").rune == 0x20AC);
// These bytes would add up to 0xD800, the first surrogate, which UTF-8 may not carry.
static_assert(utf8::Decode("\xed\xa0\x80").size == 0);

struct DecodeCase {
  std::string_view name, bytes;
  // Byte offset handed to Decode; it may point into a sequence, at the end or past it.
  std::size_t at;
  char32_t rune;
  std::size_t size;  // 0: not well-formed
  // GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw
  // bytes.
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class Utf8DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8DecodeTest, AcceptsOnlyWellFormedSequences) {
  const DecodeCase& c = GetParam();
  const utf8::Decoded got = utf8::Decode(c.bytes, c.at);
  EXPECT_EQ(got.size, c.size);
  // A refused row lists rune 0, but nothing here checks what Decode leaves in that field.
  if (c.size != 0) {
    EXPECT_EQ(static_cast<std::uint32_t>(got.rune), static_cast<std::uint32_t>(c.rune));
  }
}

// The sv suffix keeps the NUL in "\0", which a plain literal would turn into an empty view.
// Refused rows sit next to accepted ones: e0 9f bf would give 0x7FF, which fits two bytes, and f4
// 90 80 80 would give 0x110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(
    Utf8, Utf8DecodeTest,
    ::testing::Values(
        DecodeCase{"Ascii", "A", 0, U'A', 1}, DecodeCase{"Nul", "\0"sv, 0, 0, 1},
        DecodeCase{"Delete", "\x7f", 0, 0x7F, 1},
        DecodeCase{"TwoByteFirst", "\xc2\x80", 0, 0x80, 2},
        DecodeCase{"TwoByteLast", "\xdf\xbf", 0, 0x7FF, 2},
        DecodeCase{"Accented", "\xc3\xa9", 0, 0xE9, 2},
        DecodeCase{"OverlongC0", "\xc0\x80", 0, 0, 0},
        DecodeCase{"OverlongC1", "\xc1\xbf", 0, 0, 0},
        DecodeCase{"ThreeByteFirst", "\xe0\xa0\x80", 0, 0x800, 3},
        DecodeCase{"ThreeByteOverlong", "\xe0\x9f\xbf", 0, 0, 0},
        DecodeCase{"Euro", "\xe2\x82\xac", 0, 0x20AC, 3},
        DecodeCase{"LineSeparator", "\xe2\x80\xa8", 0, 0x2028, 3},
        DecodeCase{"BeforeSurrogates", "\xed\x9f\xbf", 0, 0xD7FF, 3},
        DecodeCase{"HighSurrogate", "\xed\xa0\x80", 0, 0, 0},
        DecodeCase{"LowSurrogate", "\xed\xbf\xbf", 0, 0, 0},
        DecodeCase{"AfterSurrogates", "\xee\x80\x80", 0, 0xE000, 3},
        DecodeCase{"ThreeByteLast", "\xef\xbf\xbf", 0, 0xFFFF, 3},
        DecodeCase{"FourByteFirst", "\xf0\x90\x80\x80", 0, 0x10000, 4},
        DecodeCase{"FourByteOverlong", "\xf0\x8f\xbf\xbf", 0, 0, 0},
        DecodeCase{"Emoji", "\xf0\x9f\x98\x80", 0, 0x1F600, 4},
        DecodeCase{"LastCodePoint", "\xf4\x8f\xbf\xbf", 0, 0x10FFFF, 4},
        DecodeCase{"PastLastCodePoint", "\xf4\x90\x80\x80", 0, 0, 0},
        DecodeCase{"LeadF5", "\xf5\x80\x80\x80", 0, 0, 0}, DecodeCase{"LeadFF", "\xff", 0, 0, 0},
        DecodeCase{"LoneContinuation", "\x80", 0, 0, 0},
        DecodeCase{"AsciiAfterLead", "\xc3(", 0, 0, 0},
        DecodeCase{"BadThirdByte", "\xe2\x82(", 0, 0, 0},
        DecodeCase{"BadFourthByte", "\xf0\x9f\x98(", 0, 0, 0},
        DecodeCase{"CutAfterLead", "\xc3", 0, 0, 0},
        DecodeCase{"CutThreeByte", "\xe2\x82", 0, 0, 0},
        DecodeCase{"CutFourByte", "\xf0\x9f\x98", 0, 0, 0},
        // The cut is the view's end, not a NUL: the byte after the view is never read.
        DecodeCase{"CutByView", "\xc3\xa9"sv.substr(0, 1), 0, 0, 0},
        DecodeCase{"AtOffset", "a\xc3\xa9z", 1, 0xE9, 2},
        DecodeCase{"InsideSequence", "a\xc3\xa9z", 2, 0, 0}, DecodeCase{"AtEnd", "ab", 2, 0, 0},
        DecodeCase{"PastEnd", "ab", 7, 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

struct EncodeCase {
  std::string_view name;
  char32_t rune;
  std::string_view bytes;
  friend void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }
};

class Utf8AppendTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Utf8AppendTest, WritesTheShortestFormAndDecodesBack) {
  const EncodeCase& c = GetParam();
  // The leading "x" shows that Append adds to the string and keeps what was there; decoding
  // therefore starts at offset 1.
  std::string out = "x";
  utf8::Append(out, c.rune);
  EXPECT_EQ(out, "x" + std::string(c.bytes));
  const utf8::Decoded back = utf8::Decode(out, 1);
  EXPECT_EQ(back.size, c.bytes.size());
  EXPECT_EQ(static_cast<std::uint32_t>(back.rune), static_cast<std::uint32_t>(c.rune));
}

// Neighbouring values straddle each change of length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
// 0x10000.
INSTANTIATE_TEST_SUITE_P(
    Utf8, Utf8AppendTest,
    ::testing::Values(EncodeCase{"Nul", 0, "\0"sv}, EncodeCase{"LastAscii", 0x7F, "\x7f"},
                      EncodeCase{"FirstTwoByte", 0x80, "\xc2\x80"},
                      EncodeCase{"Latin1Last", 0xFF, "\xc3\xbf"},
                      EncodeCase{"LastTwoByte", 0x7FF, "\xdf\xbf"},
                      EncodeCase{"FirstThreeByte", 0x800, "\xe0\xa0\x80"},
                      EncodeCase{"LastThreeByte", 0xFFFF, "\xef\xbf\xbf"},
                      EncodeCase{"FirstFourByte", 0x10000, "\xf0\x90\x80\x80"},
                      EncodeCase{"LastCodePoint", 0x10FFFF, "\xf4\x8f\xbf\xbf"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Utf8, IsContinuationTakesTheByteUnsigned) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop. Where char is signed, the cast makes 0x80 and above negative, which a plain signed
  // comparison would misjudge.
  for (int b = 0; b < 256; ++b)
    EXPECT_EQ(utf8::IsContinuation(static_cast<char>(b)), b >= 0x80 && b <= 0xBF) << b;
}

}  // namespace
}  // namespace quillon
