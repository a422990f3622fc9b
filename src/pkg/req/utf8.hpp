// Code points of UTF-8 text, for rules that count or classify characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillon::req {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The code point at s[i], advancing i past it. A byte that does not start a well-formed sequence
// (overlong forms and surrogates included) reads as U+FFFD and advances i by one.
char32_t NextRune(std::string_view s, std::size_t& i);

// The number of code points, each ill-formed byte counting as one.
std::size_t CountRunes(std::string_view s);

}  // namespace quillon::req
