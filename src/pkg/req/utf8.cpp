/*
 * Steps through UTF-8 text one code point at a time; counting repeats that step to the end.
 */
#include "pkg/req/utf8.hpp"

#include "platform/utf8.hpp"

namespace quillon::req {

char32_t NextRune(std::string_view s, std::size_t& i) {
  const utf8::Decoded d = utf8::Decode(s, i);
  if (d.size == 0) {
    // Without this advance, loops over ill-formed text would never end.
    ++i;
    return kReplacementChar;
  }
  i += d.size;
  return d.rune;
}

std::size_t CountRunes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) NextRune(s, i);
  return n;
}

}  // namespace quillon::req
