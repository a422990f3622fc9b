// The answer side of a handler: the writer interface, handlers and the plain-text error writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/request.hpp"

namespace quillon::http {

inline const Error ErrBodyNotAllowed{
    "http: request method or response status code does not allow body"};
inline const Error ErrRequestBodyTooLarge{"http: request body too large"};
inline const Error ErrConnectionClosed{"http: connection closed"};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the status has gone out have no effect.
  virtual Headers& Header() = 0;
  // Sends the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first if none was sent.
  virtual Result<void> Write(std::string_view bytes) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The HTTP date form, "Sun, 06 Nov 1994 08:49:37 GMT" (whole seconds, rounded down).
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

// The standard reason phrase ("Not Found"), "" for unknown codes.
std::string_view StatusText(int status);

// The plain-text error answer: drops Content-Length, sets the text type and nosniff, sends the
// status and writes the message and a line feed.
void WriteError(ResponseWriter& w, std::string_view message, int status);

// A redirect to `location` (a path, kept as given) with `status`; GET and HEAD get a short
// HTML note as body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// Wraps `body` so that reading more than `limit` bytes fails with ErrRequestBodyTooLarge: the
// read that passes the limit hands out the bytes up to it, the next one fails.
std::shared_ptr<BodyReader> MaxBytesReader(std::shared_ptr<BodyReader> body, std::int64_t limit);

}  // namespace quillon::http
