// Decoding a JSON body onto a record's field table.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/req/json.hpp"
#include "pkg/res/record.hpp"
#include "platform/error.hpp"
#include "platform/http/request.hpp"

namespace quillon::req {

inline constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

// Whether `key` equals `name` under Unicode simple case folding. JSON names are ASCII, and the
// only characters outside ASCII that fold onto ASCII letters are U+017F (long s, as "s") and
// U+212A (Kelvin sign, as "k"); those two and ASCII letters fold, everything else must match
// exactly, which is complete for ASCII names.
bool FoldEqual(std::string_view key, std::string_view name);

// The field for `key`: an exact match of its JSON name, otherwise the first field whose name
// matches ignoring case; kNoField when none does.
std::size_t MatchField(std::span<const std::string_view> names, std::string_view key);

// The JSON names of a record's fields, in declared order.
template <res::Record T>
constexpr auto FieldNames() {
  return std::apply(
      [](const auto&... field) {
        return std::array<std::string_view, sizeof...(field)>{field.name...};
      },
      T::Fields());
}

// Decoders of member types. A JSON null leaves plain values as they are and resets optional
// values and lists. Another member type joins with a DecodeJson overload of its own beside it,
// found by argument-dependent lookup.
Result<void> DecodeJson(const JsonNode& node, std::string& out);
Result<void> DecodeJson(const JsonNode& node, bool& out);
Result<void> DecodeJson(const JsonNode& node, double& out);
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) Result<void> DecodeJson(const JsonNode& node, T& out);
template <std::signed_integral T>
Result<void> DecodeJson(const JsonNode& node, T& out);
template <class T>
Result<void> DecodeJson(const JsonNode& node, std::optional<T>& out);
template <class T>
Result<void> DecodeJson(const JsonNode& node, std::vector<T>& out);

// Fills `out` from an object: keys are assigned in order of appearance, so the last of repeated
// keys wins; keys that name no field are ignored. Null leaves `out` as it is.
template <res::Record T>
Result<void> DecodeRecord(const JsonNode& node, T& out);

// Reads one JSON value from `body` into a new T. A failed read (the size limit included) returns
// the reader's error; every other failure is an ErrMalformedBody.
template <res::Record T>
Result<T> Decode(http::BodyReader& body);

namespace detail {

// "cannot decode <kind> into <want>", an ErrMalformedBody.
Error typeError(const JsonNode& got, std::string_view want);
Result<std::uint64_t> decodeUnsigned(const JsonNode& node, std::uint64_t max);
Result<std::int64_t> decodeSigned(const JsonNode& node, std::int64_t min, std::int64_t max);
Error atElement(const Error& err, std::size_t index);
Error inField(const Error& err, std::string_view name);

}  // namespace detail

template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) Result<void> DecodeJson(const JsonNode& node, T& out) {
  if (node.IsNull()) return {};
  auto v = detail::decodeUnsigned(node, std::numeric_limits<T>::max());
  if (!v) return std::unexpected(v.error());
  out = static_cast<T>(*v);
  return {};
}

template <std::signed_integral T>
Result<void> DecodeJson(const JsonNode& node, T& out) {
  if (node.IsNull()) return {};
  auto v = detail::decodeSigned(node, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  if (!v) return std::unexpected(v.error());
  out = static_cast<T>(*v);
  return {};
}

template <class T>
Result<void> DecodeJson(const JsonNode& node, std::optional<T>& out) {
  if (node.IsNull()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = DecodeJson(node, value); !r) return r;
  out = std::move(value);
  return {};
}

template <class T>
Result<void> DecodeJson(const JsonNode& node, std::vector<T>& out) {
  if (node.IsNull()) {
    out.clear();
    return {};
  }
  const auto* array = std::get_if<JsonNode::Array>(&node.value);
  if (array == nullptr) return std::unexpected(detail::typeError(node, "a list"));
  std::vector<T> values(array->size());
  for (std::size_t i = 0; i < array->size(); ++i)
    if (auto r = DecodeJson((*array)[i], values[i]); !r)
      return std::unexpected(detail::atElement(r.error(), i));
  out = std::move(values);
  return {};
}

template <res::Record T>
Result<void> DecodeRecord(const JsonNode& node, T& out) {
  if (node.IsNull()) return {};
  const auto* object = std::get_if<JsonNode::Object>(&node.value);
  if (object == nullptr) return std::unexpected(detail::typeError(node, "an object"));
  static constexpr auto names = FieldNames<T>();
  for (const auto& [key, value] : *object) {
    const std::size_t index = MatchField(names, key);
    if (index == kNoField) continue;
    Result<void> decoded;
    std::size_t i = 0;
    res::ForEachField<T>([&](const auto& field) {
      if (i++ != index) return;
      decoded = DecodeJson(value, out.*field.member);
      if (!decoded) decoded = std::unexpected(detail::inField(decoded.error(), field.name));
    });
    if (!decoded) return decoded;
  }
  return {};
}

template <res::Record T>
Result<T> Decode(http::BodyReader& body) {
  static constexpr auto names = FieldNames<T>();
  auto node =
      ReadJson(body, [](std::string_view key) { return MatchField(names, key) != kNoField; });
  if (!node) return std::unexpected(node.error());
  T out{};
  if (auto r = DecodeRecord(*node, out); !r)
    return std::unexpected(Wrap(r.error(), "malformed JSON body"));
  return out;
}

}  // namespace quillon::req
