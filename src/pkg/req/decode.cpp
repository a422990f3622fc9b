/*
 * Turns parsed JSON nodes into typed values and matches object keys to field names. The DecodeJson
 * overloads return early on null, then check the node's kind and assign `out` only once the value
 * has passed, so a failed decode leaves the target unchanged. Numbers arrive as literal text and
 * are parsed straight into the requested type, so large integers lose no digits by passing through
 * a double.
 */
#include "pkg/req/decode.hpp"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "pkg/req/utf8.hpp"

namespace quillon::req {

namespace {

char32_t fold(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x017F) return 's';
  if (r == 0x212A) return 'k';
  return r;
}

const std::string* literalOf(const JsonNode& node) {
  const auto* number = std::get_if<JsonNode::Number>(&node.value);
  return number == nullptr ? nullptr : &number->literal;
}

// Parses the whole literal as T; fractions and exponents leave characters over and fail.
template <class T>
std::optional<T> parseWhole(const std::string& literal) {
  T v{};
  const char* end = literal.data() + literal.size();
  auto [ptr, ec] = std::from_chars(literal.data(), end, v);
  // A literal too large for T sets `ec`, and so does "-1" for an unsigned T, where no minus sign
  // is recognised.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

}  // namespace

bool FoldEqual(std::string_view key, std::string_view name) {
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < name.size())
    if (fold(NextRune(key, i)) != fold(NextRune(name, j))) return false;
  // Both texts must be used up, or "nam" would match "name". Byte lengths cannot be compared
  // beforehand: U+212A takes three bytes in UTF-8 and the "k" it equals takes one.
  return i == key.size() && j == name.size();
}

std::size_t MatchField(std::span<const std::string_view> names, std::string_view key) {
  // Exact names get a full pass first. With fields "Id" and "id", the key "id" must reach the
  // second, while a single folding pass would stop at the first.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return i;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (FoldEqual(key, names[i])) return i;
  return kNoField;
}

Result<void> DecodeJson(const JsonNode& node, std::string& out) {
  if (node.IsNull()) return {};
  const auto* s = std::get_if<std::string>(&node.value);
  if (s == nullptr) return std::unexpected(detail::typeError(node, "a string"));
  out = *s;
  return {};
}

Result<void> DecodeJson(const JsonNode& node, bool& out) {
  if (node.IsNull()) return {};
  const auto* b = std::get_if<bool>(&node.value);
  if (b == nullptr) return std::unexpected(detail::typeError(node, "a boolean"));
  out = *b;
  return {};
}

Result<void> DecodeJson(const JsonNode& node, double& out) {
  if (node.IsNull()) return {};
  const std::string* literal = literalOf(node);
  auto v = literal == nullptr ? std::nullopt : parseWhole<double>(*literal);
  // from_chars also reads "inf" and "nan" as doubles; the finite test keeps both out of the field.
  if (!v || !std::isfinite(*v)) return std::unexpected(detail::typeError(node, "a number"));
  out = *v;
  return {};
}

namespace detail {

Error typeError(const JsonNode& got, std::string_view want) {
  // A number may be refused for its range or its fraction, so the message shows the literal and
  // not just the kind.
  if (const std::string* literal = literalOf(got))
    return WrapAs(ErrMalformedBody, fmt::format("cannot decode number {} into {}", *literal, want));
  return WrapAs(ErrMalformedBody, fmt::format("cannot decode {} into {}", got.KindName(), want));
}

Result<std::uint64_t> decodeUnsigned(const JsonNode& node, std::uint64_t max) {
  const std::string* literal = literalOf(node);
  auto v = literal == nullptr ? std::nullopt : parseWhole<std::uint64_t>(*literal);
  // For an 8-bit member `max` is 255: 300 parses but is refused here, before the caller's cast
  // could turn it into 44.
  if (!v || *v > max) return std::unexpected(typeError(node, "an unsigned integer"));
  return *v;
}

Result<std::int64_t> decodeSigned(const JsonNode& node, std::int64_t min, std::int64_t max) {
  const std::string* literal = literalOf(node);
  auto v = literal == nullptr ? std::nullopt : parseWhole<std::int64_t>(*literal);
  if (!v || *v < min || *v > max) return std::unexpected(typeError(node, "an integer"));
  return *v;
}

Error atElement(const Error& err, std::size_t index) {
  // Added as the error travels outward, so a failure inside nested lists gains one zero-based
  // index per level.
  return Wrap(err, fmt::format("element {}", index));
}

Error inField(const Error& err, std::string_view name) {
  return Wrap(err, fmt::format("field {:?}", name));
}

}  // namespace detail

}  // namespace quillon::req
