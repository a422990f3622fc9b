// Reading one JSON value from a body, in small steps, into a tree that keeps every object member.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/request.hpp"

namespace quillon::req {

// Syntax errors, wrong types and empty bodies: everything but a failed read.
inline const Error ErrMalformedBody{"malformed JSON body"};

// A parsed JSON value. Objects keep their members in order, duplicates included, so that a
// decoder can assign keys as they appear. Numbers keep their literal: whether "1e2" or "-0" fits
// an unsigned field is decided by the text, not by a double.
struct JsonNode {
  struct Number {
    std::string literal;
  };
  // A container nested deeper than a decoder can use; it is parsed but not kept.
  struct TooDeep {};
  using Array = std::vector<JsonNode>;
  using Object = std::vector<std::pair<std::string, JsonNode>>;

  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object, TooDeep> value = nullptr;

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(value); }
  // "null", "boolean", "number", "string", "array", "object" for messages.
  std::string_view KindName() const;
};

// Containers below this depth are replaced by TooDeep; the parser itself accepts deeper input.
inline constexpr std::size_t kMaxKeptDepth = 64;

// Reads and parses the first JSON value of `body`, feeding the parser chunk by chunk and reading
// nothing after the chunk in which the value ends. Members of the top-level object whose key
// `keep` rejects are parsed but not stored, and neither is the content of a top-level array.
// A failed read returns the reader's error unchanged (a size limit included); anything else
// that stops the value fails with ErrMalformedBody.
template <class Keep>
Result<JsonNode> ReadJson(http::BodyReader& body, const Keep& keep);

namespace detail {
Result<JsonNode> readJson(http::BodyReader& body, bool (*keep)(const void*, std::string_view),
                          const void* keep_state);
}  // namespace detail

template <class Keep>
Result<JsonNode> ReadJson(http::BodyReader& body, const Keep& keep) {
  return detail::readJson(
      body,
      [](const void* state, std::string_view key) {
        return static_cast<bool>((*static_cast<const Keep*>(state))(key));
      },
      &keep);
}

}  // namespace quillon::req
