#include "platform/http/request_parser.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>

#include "platform/ascii.hpp"
#include "platform/http/server_wire.hpp"

namespace quillon::http::detail {
namespace {

namespace beast = boost::beast;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

RequestParser::RequestParser(std::uint32_t max_head_bytes) : max_head(max_head_bytes) {
  header_limit(max_head);
  body_limit(boost::none);
}

void RequestParser::on_request_impl(beast::http::verb, string_view method_str,
                                    string_view target_str, int v, error_code& ec) {
  method.assign(method_str.data(), method_str.size());
  target.assign(target_str.data(), target_str.size());
  version = v;
  ec = {};
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = beast::http::error::bad_version;  // never called for requests
}

void RequestParser::on_field_impl(beast::http::field, string_view name, string_view value,
                                  error_code& ec) {
  if (!is_header_done()) header.Add(sv(name), std::string(sv(value)));  // trailers are dropped
  ec = {};
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view ext, error_code& ec) {
  // Beast lets any byte through inside a quoted extension value; a bare LF there would end the
  // line early for a peer that takes LF alone as a line end, and the two would frame apart.
  ec = std::ranges::any_of(sv(ext), IsFieldControl)
           ? error_code(beast::http::error::bad_chunk_extension)
           : error_code();
}

std::size_t RequestParser::take(string_view body, error_code& ec) {
  const std::size_t n = std::min(out_left, body.size());
  if (n > 0) std::memcpy(out, body.data(), n);
  out += n;
  out_left -= n;
  ec = n < body.size() ? error_code(beast::http::error::need_buffer) : error_code();
  return n;
}

bool IsFieldControl(unsigned char c) { return c != '\t' && ascii::IsControl(c); }

int PutHead(RequestParser& p, beast::flat_buffer& buf) {
  // Beast applies its limit to the request line and to the fields apart, so the limit for both
  // is kept here. Beast's own stays at the whole limit: lowering it between calls can leave its
  // scan position past the new limit, after which it asks for more input for ever.
  for (;;) {
    if (!p.got_some()) {
      // Stray line ends before a request line are tolerated.
      while (buf.size() > 0) {
        const char c = *static_cast<const char*>(buf.data().data());
        if (c != '\r' && c != '\n') break;
        buf.consume(1);
      }
    }
    if (buf.size() == 0) return kHeadNeedsMore;
    beast::error_code ec;
    const std::size_t used = p.put(buf.data(), ec);
    buf.consume(used);
    p.head_used += used;
    if (ec == beast::http::error::header_limit) return 431;
    if (!ec && p.is_header_done()) {
      if (p.head_used > p.max_head) return 431;
      p.eager(true);  // from here on, body bytes are parsed as they come
      return kHeadDone;
    }
    if (p.head_used >= p.max_head) return 431;
    if (ec && ec != beast::http::error::need_more) return 400;
    // All that waits in `buf` belongs to the unfinished head.
    if (p.head_used + buf.size() >= p.max_head) return 431;
    if (ec || used == 0) return kHeadNeedsMore;
  }
}

std::expected<RequestFacts, int> BuildRequest(RequestParser& p, std::string_view remote,
                                              Request& r) {
  RequestFacts facts;
  r.Method = std::move(p.method);
  r.RequestURI = std::move(p.target);
  r.ProtoMajor = 1;
  r.ProtoMinor = facts.minor = p.version % 10;
  r.Header = std::move(p.header);
  // HTTP/1.0 has no transfer codings: a chunked request is answered, and then the connection
  // closes, since where it really ended cannot be known.
  facts.faulty_framing = facts.minor == 0 && p.chunked();

  const std::string* host = nullptr;
  for (const auto& [name, value] : r.Header.All()) {
    // A bare CR or another control byte in a value is invalid; refusing it keeps such bytes from
    // ever being echoed into an answer's head.
    if (std::ranges::any_of(value, IsFieldControl)) return std::unexpected(400);
    if (!ascii::EqualFold(name, "Host")) continue;
    if (host != nullptr) return std::unexpected(400);
    host = &value;
  }
  if (host == nullptr && facts.minor >= 1) return std::unexpected(400);
  if (host != nullptr && !ValidHost(*host)) return std::unexpected(400);

  auto target = SplitTarget(r.Method, r.RequestURI);
  if (!target) return std::unexpected(400);
  if (target->asterisk) {
    r.Path = "*";
  } else if (!r.SetEscapedPath(target->path)) {
    return std::unexpected(400);
  }
  r.RawQuery = std::string(target->query);
  if (!target->host.empty()) {
    r.Host = std::string(target->host);
  } else if (host != nullptr) {
    r.Host = *host;
  }
  r.RemoteAddr = std::string(remote);

  // Only "chunked" is understood; anything else leaves the body's length unknown.
  if (r.Header.Has("Transfer-Encoding")) {
    if (!p.chunked()) return std::unexpected(400);
    std::size_t codings = 0;
    for (const std::string& value : r.Header.Values("Transfer-Encoding")) {
      std::string_view list = value;
      while (!list.empty()) {
        std::string_view item = list.substr(0, list.find(','));
        list.remove_prefix(std::min(list.size(), item.size() + 1));
        if (item.find_first_not_of(" \t") != std::string_view::npos) ++codings;
      }
    }
    if (codings != 1) return std::unexpected(501);
  }
  if (p.chunked()) {
    r.ContentLength = -1;
  } else if (auto len = p.content_length()) {
    if (*len > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(400);
    r.ContentLength = static_cast<std::int64_t>(*len);
  } else {
    r.ContentLength = 0;
  }
  facts.body_done = p.is_done();

  const std::string expect = r.Header.Get("Expect");
  if (!expect.empty()) {
    if (!ascii::EqualFold(expect, "100-continue")) return std::unexpected(417);
    facts.expects_continue = facts.minor >= 1 && !facts.body_done;
  }
  facts.client_keep = p.keep_alive() && !facts.faulty_framing;
  facts.head_method = r.Method == "HEAD";
  return facts;
}

BodyStep PutBody(RequestParser& p, beast::flat_buffer& buf, std::span<char> into) {
  p.out = into.data();
  p.out_left = into.size();
  BodyStep step;
  for (;;) {
    beast::error_code ec = beast::http::error::need_more;
    std::size_t used = 0;
    if (buf.size() > 0) {
      used = p.put(buf.data(), ec);
      buf.consume(used);
      if (ec == beast::http::error::need_buffer) ec = {};
      // Beast keeps a chunk line, or the trailer section, in the buffer until it is whole, with
      // no bound of its own: allow it what a head may take.
      if (ec == beast::http::error::need_more && buf.size() >= p.max_head)
        ec = beast::http::error::header_limit;
    }
    step.got = into.size() - p.out_left;
    if (p.is_done()) {
      step.state = BodyStep::State::kDone;
    } else if (ec && ec != beast::http::error::need_more) {
      step.state = BodyStep::State::kMalformed;
      step.error = ec;
    } else if (step.got > 0) {
      step.state = BodyStep::State::kPart;
    } else if (!ec && used > 0 && buf.size() > 0) {
      continue;
    } else {
      step.state = BodyStep::State::kNeedsMore;
    }
    p.out = nullptr;
    p.out_left = 0;
    return step;
  }
}

}  // namespace quillon::http::detail
