// Reading a request off the wire, free of sockets: the parser, the steps that feed it buffered
// bytes, and the checks that turn a parsed head into a Request. The connection drives these
// with what it reads; a fuzz harness drives them with whatever it likes.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
// GCC 12 takes boost::optional's storage inside the parser for uninitialised (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "platform/http/headers.hpp"
#include "platform/http/request.hpp"

namespace quillon::http::detail {

// Beast's request parser, filling our own record: fields keep their order of arrival (Beast's
// field set groups equal names), and body bytes go straight into the reader's buffer.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Ready for a head of at most `max_head` bytes, request line and fields together.
  explicit RequestParser(std::uint32_t max_head);

  std::string method;
  std::string target;
  int version = 11;
  Headers header;

  // Where body bytes go; the parser stops with need_buffer once it is full.
  char* out = nullptr;
  std::size_t out_left = 0;

  const std::uint32_t max_head;
  std::size_t head_used = 0;  // head bytes taken so far

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method_str, string_view target_str,
                       int v, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view ext, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  std::size_t take(string_view body, error_code& ec);
};

// Control bytes other than the tab; bytes from 0x80 up are text (obs-text) in field values.
bool IsFieldControl(unsigned char c);

// What feeding the head gives: done, more input needed, or the status that refuses it.
inline constexpr int kHeadDone = 0;
inline constexpr int kHeadNeedsMore = -1;

// Feeds `buf` to the head, consuming what the parser took. kHeadDone once the head is in (body
// bytes stay in `buf`), kHeadNeedsMore, or 400 or 431.
int PutHead(RequestParser& p, boost::beast::flat_buffer& buf);

// What the connection needs to know of a request beyond the Request itself.
struct RequestFacts {
  int minor = 1;                // HTTP/1.minor
  bool head_method = false;     // HEAD: answers carry no body
  bool client_keep = false;     // the client allows another request on the connection
  bool faulty_framing = false;  // chunked under HTTP/1.0: close after the answer
  bool body_done = false;       // no body, or all of it parsed with the head
  bool expects_continue = false;
};

// Fills `r` from a parsed head; the request's facts, or the status that refuses it.
std::expected<RequestFacts, int> BuildRequest(RequestParser& p, std::string_view remote,
                                              Request& r);

struct BodyStep {
  enum class State { kNeedsMore, kPart, kDone, kMalformed };
  State state = State::kNeedsMore;
  std::size_t got = 0;             // bytes placed in `into`; some may come with kDone or kMalformed
  boost::beast::error_code error;  // kMalformed
};

// Parses body bytes from `buf` into `into`, consuming what the parser took. Stops at the first
// bytes of body, at the end of the body, on malformed framing, or when `buf` runs dry.
BodyStep PutBody(RequestParser& p, boost::beast::flat_buffer& buf, std::span<char> into);

}  // namespace quillon::http::detail
