// UTF-8 decoding and encoding: the one decoder. It only reports whether a sequence is
// well-formed; what an ill-formed byte becomes (U+FFFD, an escape, a refusal, itself) is each
// caller's own policy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon::utf8 {

struct Decoded {
  char32_t rune = 0;
  std::size_t size = 0;  // 0 when the bytes at the position are not well-formed UTF-8
};

constexpr bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point whose sequence starts at s[i]. Well-formed means shortest form, no surrogates
// and at most U+10FFFF; anything else, a sequence cut short by the end or i past the end, gives
// size 0.
constexpr Decoded Decode(std::string_view s, std::size_t i = 0) {
  const auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (i >= s.size()) return {};
  const unsigned char c = at(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF) {
    if (!IsContinuation(at(1))) return {};
    return {(char32_t(c & 0x1F) << 6) | (at(1) & 0x3F), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (at(1) < lo || at(1) > hi || !IsContinuation(at(2))) return {};
    return {(char32_t(c & 0x0F) << 12) | (char32_t(at(1) & 0x3F) << 6) | (at(2) & 0x3F), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // Overlong forms (F0) and code points past U+10FFFF (F4).
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (at(1) < lo || at(1) > hi || !IsContinuation(at(2)) || !IsContinuation(at(3))) return {};
    return {(char32_t(c & 0x07) << 18) | (char32_t(at(1) & 0x3F) << 12) |
                (char32_t(at(2) & 0x3F) << 6) | (at(3) & 0x3F),
            4};
  }
  return {};
}

// Appends the UTF-8 form of a code point; the caller passes a scalar value (no surrogate,
// at most U+10FFFF).
constexpr void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace quillon::utf8
