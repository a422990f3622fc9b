#include "pkg/req/utf8.hpp"

namespace quillon::req {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

char32_t NextRune(std::string_view s, std::size_t& i) {
  const auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char c = at(0);
  if (c < 0x80) {
    ++i;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF && isContinuation(at(1))) {
    const char32_t r = (char32_t(c & 0x1F) << 6) | (at(1) & 0x3F);
    i += 2;
    return r;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (at(1) >= lo && at(1) <= hi && isContinuation(at(2))) {
      const char32_t r =
          (char32_t(c & 0x0F) << 12) | (char32_t(at(1) & 0x3F) << 6) | (at(2) & 0x3F);
      i += 3;
      return r;
    }
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (at(1) >= lo && at(1) <= hi && isContinuation(at(2)) && isContinuation(at(3))) {
      const char32_t r = (char32_t(c & 0x07) << 18) | (char32_t(at(1) & 0x3F) << 12) |
                         (char32_t(at(2) & 0x3F) << 6) | (at(3) & 0x3F);
      i += 4;
      return r;
    }
  }
  ++i;
  return kReplacementChar;
}

std::size_t CountRunes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) NextRune(s, i);
  return n;
}

}  // namespace quillon::req
