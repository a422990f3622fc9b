// A loopback TCP relay that a test can pause, to make an outside party slow on demand, watch, to
// see what a client sent, or have close a kept connection just as the client reuses it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillon::testing {

class TcpProxy {
 public:
  // Sees each piece the client sends, before it goes upstream; called from the relay threads.
  using Hook = std::function<void(std::string_view)>;

  explicit TcpProxy(int upstream_port, Hook on_client_bytes = {})
      : upstream_(upstream_port), on_client_bytes_(std::move(on_client_bytes)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("proxy listen failed");
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accepter_.join();
    std::lock_guard lock(mu_);
    for (auto& t : relays_) t.join();
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  // While paused, bytes wait in the relay in both directions.
  void Pause(bool paused) { paused_ = paused; }
  // While down, the relay behaves like a stopped peer: open connections are cut and new ones are
  // closed at once.
  void SetDown(bool down) { down_ = down; }
  // The next request that starts with `prefix` ("PUT ", "GET /b/k") on a connection that has
  // already carried an answer is not relayed: the relay takes in its head and then `body_bytes`
  // of its body, and closes both sides, as a server does that closes an idle connection at the
  // moment the client sends on it. One cut per call; a new call replaces a cut not yet made.
  void CutNextReuse(std::string prefix, std::size_t body_bytes = 0) {
    std::lock_guard lock(cut_mu_);
    cut_prefix_ = std::move(prefix);
    cut_body_bytes_ = body_bytes;
    cut_armed_ = true;
  }
  // Connections cut that way so far.
  int Cuts() const { return cuts_; }
  // The next `times` requests that start with `prefix` are not relayed: the relay takes in the
  // head and the body its Content-Length announces (none when the client waits for a 100
  // Continue), sends `answer` (a whole HTTP answer), and closes both sides, as a store does that
  // fails on its own side.
  void RefuseNext(std::string prefix, int times, std::string answer) {
    std::lock_guard lock(cut_mu_);
    refuse_prefix_ = std::move(prefix);
    refuse_left_ = times;
    refuse_answer_ = std::move(answer);
  }
  // Requests refused that way so far.
  int Refusals() const { return refusals_; }
  // The next request that starts with `prefix` is relayed, but only `answer_bytes` of its answer
  // reach the client before the relay resets both sides, as a peer that dies mid-answer.
  void CutNextAnswer(std::string prefix, std::size_t answer_bytes) {
    std::lock_guard lock(cut_mu_);
    answer_cut_prefix_ = std::move(prefix);
    answer_cut_bytes_ = answer_bytes;
    answer_cut_armed_ = true;
  }
  // Answers cut that way so far.
  int AnswerCuts() const { return answer_cuts_; }
  // Bytes relayed from upstream to clients so far.
  std::int64_t BytesToClients() const { return to_clients_; }
  // Connections relayed so far, closed ones included.
  int Connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(relays_.size());
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      if (down_) {
        ::close(client);
        continue;
      }
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(upstream_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mu_);
      relays_.emplace_back([this, client, server] { relay(client, server); });
    }
  }

  void relay(int a, int b) {
    char buf[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool answered = false;  // upstream has sent something, so the client's next bytes reuse it
    std::optional<std::size_t> cut_after;    // set once this connection is to be cut
    std::string held;                        // the start of the request that is being cut
    std::optional<std::string> refusal;      // the answer to send once the request is in
    std::optional<std::size_t> answer_left;  // of an answer that is to be cut
    while (!stop_ && !down_) {
      if (paused_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (::poll(fds, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0 && i == 0 && answered && !cut_after && !refusal)
          cut_after = takeCut(std::string_view(buf, static_cast<std::size_t>(n)));
        if (n > 0 && i == 0 && !cut_after && !refusal)
          refusal = takeRefusal(std::string_view(buf, static_cast<std::size_t>(n)));
        if (n > 0 && i == 0 && !cut_after && !refusal && !answer_left)
          answer_left = takeAnswerCut(std::string_view(buf, static_cast<std::size_t>(n)));
        if (n > 0 && i == 1 && answer_left) {
          std::size_t pass = std::min(*answer_left, static_cast<std::size_t>(n));
          if (pass > 0) ::send(a, buf, pass, MSG_NOSIGNAL);
          *answer_left -= pass;
          if (*answer_left == 0) {
            linger reset{1, 0};  // closing then sends a reset, not an orderly end
            setsockopt(a, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ++answer_cuts_;
            done = true;
          }
          continue;
        }
        if (n > 0 && i == 0 && refusal) {
          held.append(buf, static_cast<std::size_t>(n));
          if (requestIn(held)) {
            ::send(a, refusal->data(), refusal->size(), MSG_NOSIGNAL);
            ++refusals_;
            done = true;
          }
          continue;
        }
        if (n > 0 && i == 0 && cut_after) {
          held.append(buf, static_cast<std::size_t>(n));
          std::size_t head_end = held.find("\r\n\r\n");
          if (head_end != std::string::npos && held.size() - head_end - 4 >= *cut_after) {
            ++cuts_;
            done = true;
          }
          continue;
        }
        if (n > 0 && i == 1) answered = true;
        if (n > 0 && i == 0 && on_client_bytes_)
          on_client_bytes_(std::string_view(buf, static_cast<std::size_t>(n)));
        if (n > 0 && i == 1) to_clients_ += n;
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
          done = true;
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  std::optional<std::string> takeRefusal(std::string_view request_start) {
    std::lock_guard lock(cut_mu_);
    if (refuse_left_ == 0 || !request_start.starts_with(refuse_prefix_)) return std::nullopt;
    --refuse_left_;
    return refuse_answer_;
  }

  // Whether `held` holds a whole request head and the body it announces (a client that waits
  // for 100 Continue sends none before an answer).
  static bool requestIn(const std::string& held) {
    std::size_t head_end = held.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string head = held.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("\r\nexpect: 100-continue") != std::string::npos) return true;
    std::size_t length = 0;
    if (std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoull(head.substr(at + 17));
    return held.size() - head_end - 4 >= length;
  }

  std::optional<std::size_t> takeAnswerCut(std::string_view request_start) {
    std::lock_guard lock(cut_mu_);
    if (!answer_cut_armed_ || !request_start.starts_with(answer_cut_prefix_)) return std::nullopt;
    answer_cut_armed_ = false;
    return answer_cut_bytes_;
  }

  std::optional<std::size_t> takeCut(std::string_view request_start) {
    std::lock_guard lock(cut_mu_);
    if (!cut_armed_ || !request_start.starts_with(cut_prefix_)) return std::nullopt;
    cut_armed_ = false;
    return cut_body_bytes_;
  }

  int upstream_;
  Hook on_client_bytes_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> down_{false};
  std::atomic<std::int64_t> to_clients_{0};
  std::atomic<int> cuts_{0};
  std::atomic<int> refusals_{0};
  std::atomic<int> answer_cuts_{0};
  // Apart from mu_, which the destructor holds while it joins the relay threads.
  std::mutex cut_mu_;
  bool cut_armed_ = false;
  std::string cut_prefix_;
  std::size_t cut_body_bytes_ = 0;
  std::string refuse_prefix_;
  int refuse_left_ = 0;
  std::string refuse_answer_;
  bool answer_cut_armed_ = false;
  std::string answer_cut_prefix_;
  std::size_t answer_cut_bytes_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> relays_;
};

}  // namespace quillon::testing
