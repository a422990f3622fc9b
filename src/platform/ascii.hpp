// ASCII byte classes, case folding, hex digits and trims: the one home of these small helpers.
// Every class takes the byte as unsigned char, so bytes from 0x80 up are never mistaken for
// controls or letters; nothing here looks at the locale.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quillon::ascii {

// White space sets for the trims. Callers that trim a different set name it themselves.
inline constexpr std::string_view kOws = " \t";            // the HTTP field separator
inline constexpr std::string_view kSpace = " \t\n\v\f\r";  // the C locale's isspace

constexpr bool IsUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAlpha(unsigned char c) { return IsUpper(c) || IsLower(c); }
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlnum(unsigned char c) { return IsAlpha(c) || IsDigit(c); }
constexpr bool IsOws(unsigned char c) { return c == ' ' || c == '\t'; }
constexpr bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// C0 controls and DEL; the bytes from 0x80 up are not ASCII, so not controls either.
constexpr bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
constexpr bool IsPrint(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// The value of a hex digit of either case, or -1.
constexpr int HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(unsigned char c) { return HexValue(c) >= 0; }

namespace detail {
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = IsAlnum(static_cast<unsigned char>(c));
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
}  // namespace detail

// A character of an HTTP token (header names, methods, parameter names).
constexpr bool IsTokenChar(unsigned char c) { return detail::kTokenChars[c]; }

constexpr char ToLower(char c) {
  return IsUpper(static_cast<unsigned char>(c)) ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ToUpper(char c) {
  return IsLower(static_cast<unsigned char>(c)) ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}
constexpr std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

// System texts start with a capital ("Address already in use"); ours continue a sentence.
constexpr std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = ToLower(s[0]);
  return s;
}

// Equality with ASCII letters folded; other bytes must match exactly.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  return true;
}
constexpr bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Trims of the bytes in `chars` (kOws, kSpace or the caller's own set).
constexpr std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  const std::size_t b = s.find_first_not_of(chars);
  return s.substr(b == std::string_view::npos ? s.size() : b);
}
constexpr std::string_view TrimRight(std::string_view s, std::string_view chars) {
  const std::size_t e = s.find_last_not_of(chars);
  return s.substr(0, e == std::string_view::npos ? 0 : e + 1);
}
constexpr std::string_view Trim(std::string_view s, std::string_view chars) {
  return TrimRight(TrimLeft(s, chars), chars);
}
// The optional white space around an HTTP field value or list item.
constexpr std::string_view TrimOws(std::string_view s) { return Trim(s, kOws); }

}  // namespace quillon::ascii
