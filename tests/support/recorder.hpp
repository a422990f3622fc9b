// A ResponseWriter that records what a handler wrote, for handler tests without sockets.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace quillon::testing {

class Recorder : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
    sent_header_ = header_;
  }
  Result<void> Write(std::string_view bytes) override {
    if (!wrote_header_) WriteHeader(200);
    body_.append(bytes);
    return {};
  }

  int Status() const { return wrote_header_ ? status_ : 200; }
  const std::string& Body() const { return body_; }
  // The headers as they stood when the status went out.
  const http::Headers& SentHeader() const { return wrote_header_ ? sent_header_ : header_; }
  bool WroteHeader() const { return wrote_header_; }

 private:
  http::Headers header_;
  http::Headers sent_header_;
  bool wrote_header_ = false;
  int status_ = 0;
  std::string body_;
};

// A request for `target` ("/api/x?y=1") as the server would build it.
inline http::Request NewRequest(std::string method, std::string_view target,
                                std::string body = {}) {
  http::Request r;
  r.Method = std::move(method);
  r.RequestURI = std::string(target);
  std::string_view path = target;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    r.RawQuery = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  (void)r.SetEscapedPath(path);
  r.ContentLength = static_cast<std::int64_t>(body.size());
  r.Body = http::StringBody(std::move(body));
  r.Host = "example.test";
  r.RemoteAddr = "192.0.2.1:1234";
  return r;
}

}  // namespace quillon::testing
