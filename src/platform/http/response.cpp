#include "platform/http/response.hpp"

#include <string>

#include "platform/http/server_wire.hpp"

namespace quillon::http {
namespace {

class maxBytesReader final : public BodyReader {
 public:
  maxBytesReader(std::shared_ptr<BodyReader> body, std::int64_t limit)
      : body_(std::move(body)), left_(limit) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    if (failed_) return std::unexpected(ErrRequestBodyTooLarge);
    if (buf.empty()) return 0;
    // Ask for one byte more than allowed, so a body of exactly `limit` bytes still ends cleanly.
    std::size_t want = buf.size();
    if (static_cast<std::int64_t>(want) > left_ + 1) want = static_cast<std::size_t>(left_ + 1);
    auto n = body_->Read(buf.first(want));
    if (!n) return n;
    failed_ = static_cast<std::int64_t>(*n) > left_;
    if (failed_ && left_ == 0) return std::unexpected(ErrRequestBodyTooLarge);
    // A read that passes the limit still hands out the bytes before it; the next one fails. So
    // what falls within the limit never depends on how the body arrived.
    const std::size_t allowed = failed_ ? static_cast<std::size_t>(left_) : *n;
    left_ -= static_cast<std::int64_t>(allowed);
    return allowed;
  }

 private:
  std::shared_ptr<BodyReader> body_;
  std::int64_t left_;
  bool failed_ = false;
};

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  h.Del("Content-Length");
  const std::string body = detail::PlainText(h, message);
  w.WriteHeader(status);
  (void)w.Write(body);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  Headers& h = w.Header();
  h.Set("Location", std::string(location));
  const bool note = r.Method == "GET" || r.Method == "HEAD";
  if (note) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (note && r.Method == "GET") {
    (void)w.Write("<a href=\"" + htmlEscape(location) + "\">" + std::string(StatusText(status)) +
                  "</a>.\n\n");
  }
}

std::shared_ptr<BodyReader> MaxBytesReader(std::shared_ptr<BodyReader> body, std::int64_t limit) {
  return std::make_shared<maxBytesReader>(std::move(body), limit);
}

}  // namespace quillon::http
