// Handler wrappers: the chain, the cross-origin layer and the request log.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace quillon::middleware {

// Takes the next handler and returns a handler wrapping it.
using Middleware = std::function<http::Handler(http::Handler)>;

// Wraps a final handler in `middlewares`; the first listed is the outermost and runs first.
Middleware Chain(std::vector<Middleware> middlewares);

// Cross-origin access for the one origin `client_url` names; answers its pre-flights itself.
// Logs a warning once, here, when the value can never match an Origin header.
Middleware CORS(std::string_view client_url);

// For routes that set or clear a cookie: a request whose Origin header names neither the origin
// of `client_url` nor the service itself (its Host, over http or https) is answered 403
// "Forbidden" before the handler runs, so its body is never read. Origins compare by scheme,
// host and port, blind to case and to a written default port; "null" is foreign. Requests
// without Origin pass: browsers always send it on a cross-site POST, other clients hold no
// victim's cookie.
Middleware RefuseForeignOrigins(std::string_view client_url);
// The test RefuseForeignOrigins applies: true when every Origin header of the request names an
// origin it lets through (or there is none).
std::function<bool(const http::Request&)> KnownOrigins(std::string_view client_url);

// Logs "<status> <method> <path> <duration>" after each request.
http::Handler Logging(http::Handler next);

// Trimmed, trailing slashes removed, lower case.
std::string normalizeOrigin(std::string_view v);

// Remembers the last status the handler sent. Offers only the three writer operations, so a
// handler below it cannot reach anything else of the wrapped writer.
class WrapperWriter : public http::ResponseWriter {
 public:
  explicit WrapperWriter(http::ResponseWriter& w) : Writer(w) {}

  http::Headers& Header() override { return Writer.Header(); }
  Result<void> Write(std::string_view bytes) override { return Writer.Write(bytes); }
  void WriteHeader(int statusCode) override {
    Writer.WriteHeader(statusCode);
    StatusCode = statusCode;
  }

  http::ResponseWriter& Writer;
  int StatusCode = 200;
};

}  // namespace quillon::middleware
