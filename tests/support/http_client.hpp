// A small blocking HTTP/1.1 client over loopback TCP, for end-to-end tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillon::testing {

// Headers keep their order of arrival, their spelling and any repeats.
struct Response {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The first value of a header, matched without case; "" when absent.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : Headers)
      if (sameName(k, name)) return v;
    return {};
  }
  // Tells a header sent with an empty value from an absent one, since Header() returns "" for
  // both.
  bool Has(const std::string& name) const {
    for (const auto& field : Headers)
      if (sameName(field.first, name)) return true;
    return false;
  }

 private:
  static bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
};

// One TCP connection; several requests may go over it.
class Connection {
 public:
  // The timeout bounds each single recv, not a whole answer, and zero means waiting without limit.
  // 2500 ms becomes 2 s and 500000 us.
  explicit Connection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      // A constructor that throws gets no destructor call, so the socket is closed by hand before
      // the throw.
      fd_ = -1;
      throw std::runtime_error("connect failed");
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The descriptor has one owner; a copy would close it a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // send may take only part of the data, so the loop resumes at the first unsent byte.
  void Send(const std::string& raw) {
    std::size_t off = 0;
    while (off < raw.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error, and so an exception,
      // instead of a SIGPIPE that would kill the test process.
      ssize_t n = ::send(fd_, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<std::size_t>(n);
    }
  }

  // Reads one answer; `head_only` for answers to HEAD, which carry no body.
  std::optional<Response> Read(bool head_only = false) {
    // Whatever was received beyond the blank line stays in buf_ for the body or the next answer.
    // An empty result means that reading ended before the answer was complete.
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Response res;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters, with the code at offsets 9 to 11.
    if (status_line.size() < 12) return std::nullopt;
    res.Status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      // The last header line lost its CRLF together with the blank line, so it runs to the end of
      // head.
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        res.Headers.emplace_back(line.substr(0, colon), value);
      }
      pos = next + 2;
    }
    // This must come before the length checks: an answer to HEAD may announce a Content-Length
    // whose bytes never arrive, and waiting for them would end in a timeout.
    if (head_only || res.Status == 204 || res.Status == 304 || res.Status / 100 == 1) return res;
    if (res.Header("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return std::nullopt;
        // The size is hexadecimal, so "1a" means 26; stoul stops at the first other character,
        // which skips a chunk extension.
        std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
        buf_.erase(0, le + 2);
        // The data is followed by its own CRLF: for "5\r\nhello\r\n", 7 bytes must be buffered
        // once the size line is gone.
        while (buf_.size() < size + 2)
          if (!fill()) return std::nullopt;
        res.Body.append(buf_, 0, size);
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (std::string cl = res.Header("Content-Length"); !cl.empty()) {
      std::size_t size = std::stoul(cl);
      while (buf_.size() < size)
        if (!fill()) return std::nullopt;
      res.Body = buf_.substr(0, size);
      buf_.erase(0, size);
    } else {
      // With no length given, the body is everything up to the end of the connection.
      while (fill()) {
      }
      res.Body = std::move(buf_);
      buf_.clear();
    }
    return res;
  }

  // True when the peer closed the connection (reads end without data).
  bool PeerClosed() { return buf_.empty() && !fill(); }

 private:
  // Adds the bytes of one recv to buf_. A close, a timeout and an error all return false.
  bool fill() {
    char tmp[16384];
    ssize_t n;
    do {  // a signal to this test process (a child exiting) is not the peer closing
      n = ::recv(fd_, tmp, sizeof tmp, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  // Bytes received but not yet consumed; they carry over from one Read to the next.
  std::string buf_;
};

// One request on a new connection.
inline std::optional<Response> Do(
    int port, const std::string& method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    const std::string& body = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  Connection conn(port, timeout);
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  // An empty POST or PUT still states a length of 0, so the server need not guess whether a body
  // follows.
  if (!body.empty() || method == "POST" || method == "PUT")
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  conn.Send(raw);
  return conn.Read(method == "HEAD");
}

}  // namespace quillon::testing
