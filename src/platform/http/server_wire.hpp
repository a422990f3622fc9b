// Wire-format helpers of the HTTP server: dates, tokens, request targets, listen addresses, heads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/headers.hpp"

namespace quillon::http::detail {

// The current HTTP date; formatted at most once a second per thread. Valid until the next call on
// the same thread.
std::string_view CurrentHTTPDate();

// Whether the comma-separated `list` holds `token`, compared without case.
bool HasToken(std::string_view list, std::string_view token);

bool ValidHeaderName(std::string_view name);
// The characters a Host header may carry (host names, IP literals, a port).
bool ValidHost(std::string_view host);

// 1xx, 204 and 304 answers carry no body.
bool BodyAllowedForStatus(int status);

// "HTTP/1.1 404 Not Found\r\n".
void AppendStatusLine(std::string& out, int status);
// "Name: value\r\n". A malformed name leaves the field out; CR and LF in the value become
// spaces, so a value can never start another field.
void AppendField(std::string& out, std::string_view name, std::string_view value);
// The status line, the fields and the blank line.
void AppendHead(std::string& out, int status, const Headers& header);

// A plain-text answer: sets the text type and nosniff on `h`; the body is `message` and a line end.
std::string PlainText(Headers& h, std::string_view message);

// The parts of a request target: origin form ("/a?b"), absolute form ("http://host/a?b") or "*".
struct Target {
  std::string_view path;   // still escaped; "*" for the asterisk form
  std::string_view query;  // after "?"
  std::string_view host;   // from the absolute form, else empty
  bool asterisk = false;
};
// Fails on any other form, and on "*" for a method other than OPTIONS.
Result<Target> SplitTarget(std::string_view method, std::string_view target);

struct ListenAddr {
  std::string host;  // empty: every interface
  std::uint16_t port = 0;
};
// "host:port", ":port" or "[v6]:port"; an empty port picks a free one, an empty address means
// ":80". Failures read `listen tcp :99999: bad port "99999"`.
Result<ListenAddr> ParseListenAddr(std::string_view addr);

}  // namespace quillon::http::detail
