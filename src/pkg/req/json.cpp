#include "pkg/req/json.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <limits>

namespace quillon::req {

std::string_view JsonNode::KindName() const {
  constexpr std::array<std::string_view, 7> names = {"null",  "boolean", "number",      "string",
                                                     "array", "object",  "nested value"};
  return names[value.index()];
}

namespace {

// Deeper input is refused as malformed; below it, unknown members may nest freely.
constexpr std::size_t kMaxParseDepth = 10000;
// Small steps: at most one chunk is read past the end of the value. 4 KiB divides the 1 MiB
// limit, so a value that ends right at the limit arrives before the read that passes it.
constexpr std::size_t kChunkSize = 4096;
// Boost.JSON 1.81 decodes a string resumed in a new piece of input into a stack buffer of
// BOOST_JSON_STACK_BUFFER_SIZE bytes sized for that piece alone, but resuming inside a UTF-8
// sequence or a \u escape adds up to 3 bytes it did not count (fixed upstream in 1.82): a piece as
// long as the buffer overruns it and the length stored after it. The parser gets each chunk in
// pieces 3 bytes shorter than the buffer.
constexpr std::size_t kResumeSlack = 3;
constexpr std::size_t kPieceSize = BOOST_JSON_STACK_BUFFER_SIZE - kResumeSlack;

using boost::json::error_code;
using boost::json::string_view;

// Builds a JsonNode from the parser's events, storing only what a decoder can use.
class treeBuilder {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  treeBuilder(bool (*keep)(const void*, std::string_view), const void* keep_state)
      : keep_(keep), keep_state_(keep_state) {}

  JsonNode Take() { return std::move(root_); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) {
    open(JsonNode::Array{});
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    close();
    return true;
  }
  bool on_object_begin(error_code&) {
    open(JsonNode::Object{});
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    close();
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (stack_.back().keep) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    frame& top = stack_.back();
    if (!top.keep) return true;
    text_.append(s.data(), s.size());
    // Only the members of the top-level object are sorted out; nested keys all belong to a
    // value that is kept whole.
    top.keep_member = stack_.size() > 1 || keep_(keep_state_, text_);
    top.key = std::move(text_);
    text_.clear();
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (keepingNext()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    if (keepingNext()) {
      text_.append(s.data(), s.size());
      finish(JsonNode{std::move(text_)});
    }
    text_.clear();
    return true;
  }

  bool on_number_part(string_view s, error_code&) {
    if (keepingNext()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, string_view s, error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, string_view s, error_code&) { return number(s); }
  bool on_double(double, string_view s, error_code&) { return number(s); }

  bool on_bool(bool b, error_code&) {
    if (keepingNext()) finish(JsonNode{b});
    return true;
  }
  bool on_null(error_code&) {
    if (keepingNext()) finish(JsonNode{nullptr});
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  struct frame {
    JsonNode node;
    bool keep = true;
    bool too_deep = false;
    bool keep_member = true;  // for objects: whether the current member is stored
    std::string key;
  };

  // Whether the value that starts now will be stored.
  bool keepingNext() const {
    if (stack_.empty()) return true;
    const frame& top = stack_.back();
    if (!top.keep) return false;
    return std::holds_alternative<JsonNode::Array>(top.node.value) || top.keep_member;
  }

  bool number(string_view s) {
    if (keepingNext()) {
      text_.append(s.data(), s.size());
      finish(JsonNode{JsonNode::Number{std::move(text_)}});
    }
    text_.clear();
    return true;
  }

  template <class Container>
  void open(Container empty) {
    frame f;
    f.node.value = std::move(empty);
    f.keep = keepingNext();
    // A top-level array is always the wrong type: only its kind matters.
    if (stack_.empty() && std::is_same_v<Container, JsonNode::Array>) f.keep = false;
    if (f.keep && stack_.size() >= kMaxKeptDepth) {
      f.keep = false;
      f.too_deep = true;
    }
    stack_.push_back(std::move(f));
  }

  void close() {
    frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.too_deep) f.node.value = JsonNode::TooDeep{};
    finish(std::move(f.node));
  }

  // Hands a complete value to its container, or makes it the root.
  void finish(JsonNode v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    frame& top = stack_.back();
    if (!top.keep) return;
    if (auto* array = std::get_if<JsonNode::Array>(&top.node.value)) {
      array->push_back(std::move(v));
    } else if (top.keep_member) {
      std::get<JsonNode::Object>(top.node.value).emplace_back(std::move(top.key), std::move(v));
    }
  }

  bool (*keep_)(const void*, std::string_view);
  const void* keep_state_;
  std::vector<frame> stack_;
  std::string text_;  // the key, string or number being read
  JsonNode root_;
};

// Boost.JSON 1.81 marks a suspended parse with a pointer equal to the parser's own address, so
// input that ends just where the parser begins would read as suspended. The chunk buffer lies
// after the parser in one object, where no pointer into it can have that value.
struct parsing {
  parsing(const boost::json::parse_options& options, bool (*keep)(const void*, std::string_view),
          const void* keep_state)
      : parser(options, keep, keep_state) {}

  boost::json::basic_parser<treeBuilder> parser;
  std::array<char, kChunkSize> buf;
};

Error malformed(const error_code& ec) {
  return WrapAs(ErrMalformedBody, fmt::format("malformed JSON body: {}", ec.message()));
}

}  // namespace

namespace detail {

Result<JsonNode> readJson(http::BodyReader& body, bool (*keep)(const void*, std::string_view),
                          const void* keep_state) {
  boost::json::parse_options options;
  options.max_depth = kMaxParseDepth;
  parsing state(options, keep, keep_state);
  auto& [parser, buf] = state;
  while (!parser.done()) {
    auto n = body.Read(buf);
    if (!n) return std::unexpected(n.error());
    error_code ec;
    if (*n == 0) parser.write_some(false, buf.data(), 0, ec);
    // write_some stops at the end of the value and leaves the rest of the chunk unexamined.
    for (std::size_t at = 0; at < *n && !ec && !parser.done(); at += kPieceSize)
      parser.write_some(true, buf.data() + at, std::min(*n - at, kPieceSize), ec);
    if (ec) return std::unexpected(malformed(ec));
    if (*n == 0 && !parser.done())
      return std::unexpected(WrapAs(ErrMalformedBody, "malformed JSON body: incomplete JSON"));
  }
  return parser.handler().Take();
}

}  // namespace detail

}  // namespace quillon::req
