// One connection: a coroutine on the connection's strand reads requests, hands each to a worker
// and performs the socket work the handler asks for (body reads, streamed writes) while the
// worker waits. All connection state below belongs to the strand unless marked otherwise.
#include "platform/http/server_conn.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
// GCC 12 takes boost::optional's storage inside the parser for uninitialised (a false alarm).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ascii.hpp"
#include "platform/http/server_wire.hpp"
#include "platform/http/sniff.hpp"
#include "platform/log.hpp"

namespace quillon::http::detail {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;
using namespace std::chrono_literals;

// Answers up to this size go out whole with Content-Length, in one hand-off to the I/O thread;
// the JSON lists and the API document fit.
constexpr std::size_t kAnswerBuffer = 64 * 1024;
constexpr std::size_t kHeadRead = 2048;
constexpr std::size_t kBodyRead = 64 * 1024;
constexpr std::size_t kKeptBuffer = 8 * 1024;  // a larger read buffer is released when idle
constexpr std::uint64_t kMaxDrain = 256 * 1024;
constexpr std::size_t kSniffLen = 512;
constexpr Clock::duration kLinger = 500ms;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr Clock::time_point kNever = Clock::time_point::max();

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

std::string formatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Control bytes other than the tab; bytes from 0x80 up are text (obs-text) in field values.
bool isControl(unsigned char c) { return c != '\t' && ascii::IsControl(c); }

// A strict non-negative decimal, as a handler's Content-Length must be.
std::optional<std::int64_t> parseLength(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Beast's request parser, filling our own record: fields keep their order of arrival (Beast's
// field set groups equal names), and body bytes go straight into the reader's buffer.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Headers header;
  // Where body bytes go; the parser stops with need_buffer once it is full.
  char* out = nullptr;
  std::size_t out_left = 0;

 private:
  void on_request_impl(beast::http::verb, beast::string_view method_str,
                       beast::string_view target_str, int v, beast::error_code& ec) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = v;
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = beast::http::error::bad_version;  // never called for requests
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (!is_header_done()) header.Add(sv(name), std::string(sv(value)));  // trailers are dropped
    ec = {};
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view ext, beast::error_code& ec) override {
    // Beast lets any byte through inside a quoted extension value; a bare LF there would end the
    // line early for a peer that takes LF alone as a line end, and the two would frame apart.
    ec = std::ranges::any_of(sv(ext), isControl)
             ? beast::error_code(beast::http::error::bad_chunk_extension)
             : beast::error_code();
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  std::size_t take(beast::string_view body, beast::error_code& ec) {
    const std::size_t n = std::min(out_left, body.size());
    if (n > 0) std::memcpy(out, body.data(), n);
    out += n;
    out_left -= n;
    ec = n < body.size() ? beast::error_code(beast::http::error::need_buffer) : beast::error_code();
    return n;
  }
};

// What a blocked handler thread asks of its connection.
struct ConnCall {
  enum class Kind { kRead, kWrite };
  explicit ConnCall(Kind k) : kind(k) {}
  const Kind kind;
  std::span<char> into;   // kRead
  std::string_view data;  // kWrite: sent after the writer's buffered bytes
  Result<std::size_t> result{0};
  std::binary_semaphore done{0};
};

class ConnExchange;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ServerState& srv, Socket socket);
  ~Conn();

  static asio::awaitable<void> Run(std::shared_ptr<Conn> self);
  const Strand& Executor() const { return strand_; }

  void OnShutdown();
  void ForceClose();
  // From the handler's thread: hands `call` to the connection and waits until it is done.
  void Perform(ConnCall& call);

  std::list<Conn*>::iterator pos;  // in ServerState::conns, guarded by its mutex
  bool registered = false;

 private:
  asio::awaitable<bool> serveRequests();
  asio::awaitable<int> readHead();
  int buildRequest(Request& r);
  asio::awaitable<void> serveRequest(Clock::time_point start);
  asio::awaitable<void> performCalls();
  asio::awaitable<void> finishAnswer(ConnExchange& ex);
  asio::awaitable<Result<std::size_t>> readBody(std::span<char> into);
  asio::awaitable<bool> drainBody();
  asio::awaitable<Result<std::size_t>> writeStream(ConnExchange& ex, std::string_view data);
  asio::awaitable<void> answerError(int status);
  asio::awaitable<void> closeConnection();
  asio::awaitable<error_code> readMore(std::size_t want);
  template <class Buffers>
  asio::awaitable<error_code> writeAll(const Buffers& buffers);
  // Returns head_, which holds the head until the next call.
  const std::string& composeHead(ConnExchange& ex, std::string_view first_bytes, bool whole);

  asio::awaitable<void> waitEvent();
  void notify();
  void startRead(std::size_t want);
  void startBackgroundRead();
  void onBodyDone();
  void setReadDeadline(Clock::time_point t);
  void setWriteDeadline(Clock::time_point t);
  void armTimer();
  void onTimer(error_code ec);
  void closeSocket();
  void cancelRequest();
  Error ioError(error_code ec) const;

  ServerState& srv_;
  Socket sock_;
  Strand strand_;
  Timer timer_;
  std::string remote_;
  Clock::time_point accepted_;

  // Reading: one read at a time, into buf_; its result waits in read_ec_ until taken.
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  bool reading_ = false;
  bool read_ready_ = false;
  error_code read_ec_;
  error_code read_error_;   // sticky: the end of input or a socket failure
  error_code write_error_;  // sticky
  asio::cancellation_signal read_cancel_;
  asio::cancellation_signal write_cancel_;

  // Deadlines; the timer fires no later than the earliest, and an early firing re-checks.
  Clock::time_point read_deadline_ = kNever;
  Clock::time_point write_deadline_ = kNever;
  Clock::time_point timer_at_ = kNever;
  bool read_expired_ = false;
  bool write_expired_ = false;

  // Wake-ups of the coroutine from callbacks and from the handler's thread.
  std::move_only_function<void()> waiter_;
  bool signaled_ = false;

  bool idle_ = false;       // waiting for a request: Shutdown closes it at once
  bool lingering_ = false;  // closing, reading what the client still sends
  bool closed_ = false;
  bool forced_ = false;

  // The request in progress.
  std::shared_ptr<ConnExchange> ex_;
  std::vector<ConnCall*> calls_;
  bool handler_running_ = false;
  int minor_ = 1;
  bool head_method_ = false;
  bool client_keep_ = false;
  bool faulty_framing_ = false;  // a chunked HTTP/1.0 request: close after the answer
  bool body_done_ = false;
  std::int64_t body_length_ = 0;  // -1 when chunked
  std::int64_t body_read_ = 0;
  std::optional<Error> body_err_;
  bool continue_pending_ = false;
  bool peer_gone_ = false;
  bool keep_ = false;     // the connection may carry another request
  bool linger_ = false;   // input may be left unread: close gently
  bool chunked_ = false;  // the answer's body is chunked
  std::string head_;      // the answer's head, kept for its capacity
  bool body_on_wire_ = false;
};

// The reader handed to the handler as Request::Body. Safe to keep past the handler: it fails
// with ErrBodyReadAfterClose then, without touching the connection.
class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(Conn& conn) : conn_(conn) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(ErrBodyReadAfterClose);
    if (buf.empty()) return 0;
    ConnCall call(ConnCall::Kind::kRead);
    call.into = buf;
    conn_.Perform(call);
    return std::move(call.result);
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  Conn& conn_;
  bool closed_ = false;
};

// The ResponseWriter of one request. The handler's thread owns it while the handler runs; the
// connection reads it during a call (the handler thread waits) and after the handler returned.
class ConnExchange final : public ResponseWriter {
 public:
  explicit ConnExchange(Conn& c) : conn(c) {}

  Headers& Header() override {
    // Looked at after the status: its own copy, so that changes no longer reach the answer.
    if (moved) {
      header = sent;
      moved = false;
    }
    return header;
  }

  void WriteHeader(int status) override {
    if (status < 100 || status > 999)
      throw std::invalid_argument(fmt::format("http: status code {} out of range", status));
    if (code != 0 || status < 200) return;  // the first final status counts; 1xx are not sent
    code = status;
    sent = std::move(header);
    header = Headers{};
    moved = true;
    if (std::string cl = sent.Get("Content-Length"); !cl.empty()) {
      if (auto n = parseLength(cl)) {
        declared = *n;
      } else {
        sent.Del("Content-Length");
      }
    }
  }

  Result<void> Write(std::string_view bytes) override {
    if (code == 0) WriteHeader(200);
    if (failed) return std::unexpected(*failed);
    if (!BodyAllowedForStatus(code)) return std::unexpected(ErrBodyNotAllowed);
    if (declared >= 0 && written + static_cast<std::int64_t>(bytes.size()) > declared)
      return std::unexpected(ErrContentLength);
    written += static_cast<std::int64_t>(bytes.size());
    if (streaming && head_method) return {};  // the head is out; HEAD answers have no body
    if (pending.size() + bytes.size() <= kAnswerBuffer) {
      pending.append(bytes);
      return {};
    }
    ConnCall call(ConnCall::Kind::kWrite);
    call.data = bytes;
    conn.Perform(call);
    pending.clear();
    if (!call.result) {
      failed = call.result.error();
      return std::unexpected(*failed);
    }
    return {};
  }

  // Runs on the worker.
  void Run(const Handler& handler) {
    try {
      if (handler) {
        handler(*this, req);
      } else {
        WriteError(*this, "404 page not found", 404);
      }
    } catch (const std::exception& e) {
      threw = e.what();
    } catch (...) {
      threw = "unknown exception";
    }
    if (!threw && code == 0) WriteHeader(200);
    if (body) body->Close();
    cancel();
  }

  Conn& conn;
  std::shared_ptr<Conn> owner;  // keeps the connection while the handler runs
  bool head_method = false;
  Request req;
  Headers header;
  Headers sent;        // as they stood at WriteHeader
  bool moved = false;  // header went into sent and has not been looked at since
  int code = 0;
  std::int64_t declared = -1;
  std::int64_t written = 0;
  std::string pending;     // written, not yet sent
  bool streaming = false;  // the head has gone out
  std::optional<Error> failed;
  std::optional<std::string> threw;
  std::shared_ptr<ConnBody> body;
  std::function<void()> cancel;
};

// ---- lifecycle

Conn::Conn(ServerState& srv, Socket socket)
    : srv_(srv),
      sock_(std::move(socket)),
      strand_(sock_.get_executor()),
      timer_(strand_),
      accepted_(Clock::now()) {
  error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) remote_ = formatEndpoint(ep);
}

Conn::~Conn() {
  if (registered) srv_.Unregister(*this);
}

asio::awaitable<void> Conn::Run(std::shared_ptr<Conn> self) {
  bool failed = false;
  try {
    self->linger_ = co_await self->serveRequests();
  } catch (const std::exception& e) {
    log::Printf("http: connection from {} failed: {}", self->remote_, e.what());
    failed = true;
  }
  if (failed) {
    // A handler may still be running; it gets errors until it returns.
    self->closeSocket();
    while (self->handler_running_) {
      co_await self->waitEvent();
      for (ConnCall* c : std::exchange(self->calls_, {})) {
        c->result = std::unexpected(ErrConnectionClosed);
        c->done.release();
      }
    }
  }
  co_await self->closeConnection();
  self->srv_.Unregister(*self);
}

void Conn::OnShutdown() {
  if (idle_ || lingering_) closeSocket();
}

void Conn::ForceClose() {
  forced_ = true;
  cancelRequest();
  closeSocket();
  notify();
}

void Conn::Perform(ConnCall& call) {
  asio::post(strand_, [this, &call] {
    if (!handler_running_) {  // a writer or body used after its handler returned
      call.result = std::unexpected(ErrConnectionClosed);
      call.done.release();
      return;
    }
    calls_.push_back(&call);
    notify();
  });
  call.done.acquire();
}

// ---- the request loop

// Serves requests until the connection is to close; true when input may be left unread.
asio::awaitable<bool> Conn::serveRequests() {
  const Limits& lim = srv_.limits;
  bool first = true;
  for (;;) {
    Clock::time_point start = accepted_;
    if (buf_.size() == 0) {
      setReadDeadline(first ? DeadlineAfter(accepted_, lim.head)
                            : DeadlineAfter(Clock::now(), lim.idle));
      if (!reading_ && buf_.capacity() > kKeptBuffer) buf_.shrink_to_fit();
      if (head_.capacity() > kKeptBuffer) std::string().swap(head_);
      if (srv_.shutting_down) co_return false;
      idle_ = true;
      const error_code ec = co_await readMore(kHeadRead);
      idle_ = false;
      if (ec) co_return false;
    }
    if (srv_.shutting_down) co_return true;
    if (!first) start = Clock::now();
    setReadDeadline(DeadlineAfter(start, lim.head));

    parser_.emplace();
    parser_->header_limit(lim.max_head);
    parser_->body_limit(boost::none);
    const int bad = co_await readHead();
    if (bad < 0) {  // time-outs and disconnects end it without an answer
      buf_.consume(buf_.size());
      co_return false;
    }
    if (bad > 0) {
      co_await answerError(bad);
      co_return true;
    }
    co_await serveRequest(start);
    parser_.reset();
    if (!keep_) co_return linger_;
    first = false;
  }
}

// 0 once the head is parsed; the status to answer with for a bad head; -1 to close silently.
asio::awaitable<int> Conn::readHead() {
  // Beast applies its limit to the request line and to the fields apart; the limit is for both.
  std::size_t used_total = 0;
  for (;;) {
    if (!parser_->got_some()) {
      // Stray line ends before a request line are tolerated.
      while (buf_.size() > 0) {
        const char c = *static_cast<const char*>(buf_.data().data());
        if (c != '\r' && c != '\n') break;
        buf_.consume(1);
      }
    }
    if (buf_.size() > 0) {
      beast::error_code ec;
      const std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (!ec && parser_->is_header_done()) co_return 0;
      if (ec == beast::http::error::header_limit) co_return 431;
      used_total += used;
      if (used_total >= srv_.limits.max_head) co_return 431;
      parser_->header_limit(static_cast<std::uint32_t>(srv_.limits.max_head - used_total));
      if (ec && ec != beast::http::error::need_more) co_return 400;
      if (!ec && used > 0) continue;
    }
    const std::size_t want = std::clamp<std::size_t>(buf_.size(), kHeadRead, 64 * 1024);
    if (co_await readMore(want)) co_return -1;
  }
}

// Fills `r` from the parsed head; 0, or the status that rejects the request.
int Conn::buildRequest(Request& r) {
  RequestParser& p = *parser_;
  r.Method = std::move(p.method);
  r.RequestURI = std::move(p.target);
  r.ProtoMajor = 1;
  r.ProtoMinor = minor_ = p.version % 10;
  r.Header = std::move(p.header);
  // HTTP/1.0 has no transfer codings: a chunked request is answered, and then the connection
  // closes, since where it really ended cannot be known.
  faulty_framing_ = minor_ == 0 && p.chunked();

  const std::string* host = nullptr;
  for (const auto& [name, value] : r.Header.All()) {
    // A bare CR or another control byte in a value is invalid; refusing it keeps such bytes from
    // ever being echoed into an answer's head.
    if (std::ranges::any_of(value, isControl)) return 400;
    if (!ascii::EqualFold(name, "Host")) continue;
    if (host != nullptr) return 400;
    host = &value;
  }
  if (host == nullptr && minor_ >= 1) return 400;
  if (host != nullptr && !ValidHost(*host)) return 400;

  auto target = SplitTarget(r.Method, r.RequestURI);
  if (!target) return 400;
  if (target->asterisk) {
    r.Path = "*";
  } else if (!r.SetEscapedPath(target->path)) {
    return 400;
  }
  r.RawQuery = std::string(target->query);
  if (!target->host.empty()) {
    r.Host = std::string(target->host);
  } else if (host != nullptr) {
    r.Host = *host;
  }
  r.RemoteAddr = remote_;

  // Only "chunked" is understood; anything else leaves the body's length unknown.
  if (r.Header.Has("Transfer-Encoding")) {
    if (!p.chunked()) return 400;
    std::size_t codings = 0;
    for (const std::string& value : r.Header.Values("Transfer-Encoding")) {
      std::string_view list = value;
      while (!list.empty()) {
        std::string_view item = list.substr(0, list.find(','));
        list.remove_prefix(std::min(list.size(), item.size() + 1));
        if (item.find_first_not_of(" \t") != std::string_view::npos) ++codings;
      }
    }
    if (codings != 1) return 501;
  }
  if (p.chunked()) {
    r.ContentLength = -1;
  } else if (auto len = p.content_length()) {
    if (*len > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 400;
    r.ContentLength = static_cast<std::int64_t>(*len);
  } else {
    r.ContentLength = 0;
  }
  body_done_ = p.is_done();
  body_length_ = r.ContentLength;
  body_read_ = 0;

  const std::string expect = r.Header.Get("Expect");
  if (!expect.empty()) {
    if (!ascii::EqualFold(expect, "100-continue")) return 417;
    continue_pending_ = minor_ >= 1 && !body_done_;
  }
  client_keep_ = p.keep_alive() && !faulty_framing_;
  head_method_ = r.Method == "HEAD";
  return 0;
}

asio::awaitable<void> Conn::serveRequest(Clock::time_point start) {
  const Limits& lim = srv_.limits;
  setWriteDeadline(DeadlineAfter(Clock::now(), lim.write));
  setReadDeadline(DeadlineAfter(start, lim.read));
  body_done_ = false;
  body_err_.reset();
  continue_pending_ = false;
  keep_ = false;
  linger_ = false;
  chunked_ = false;
  body_on_wire_ = false;

  auto ex = std::make_shared<ConnExchange>(*this);
  Request& req = ex->req;
  if (const int bad = buildRequest(req); bad != 0) {
    co_await answerError(bad);
    linger_ = true;
    co_return;
  }
  parser_->eager(true);
  ex->head_method = head_method_;

  static const Context background;
  auto [ctx, cancel] = WithCancel(background);
  req.Ctx = std::move(ctx);
  ex->cancel = std::move(cancel);
  if (!body_done_) {
    ex->body = std::make_shared<ConnBody>(*this);
    req.Body = ex->body;
  }
  ex_ = ex;
  ex->owner = shared_from_this();

  handler_running_ = true;
  try {
    srv_.workers.Submit([ex]() mutable {
      ex->Run(ex->owner->srv_.options.Handler);
      std::shared_ptr<Conn> conn = std::move(ex->owner);
      ex.reset();
      const Strand strand = conn->strand_;
      asio::post(strand, [conn = std::move(conn)] {
        conn->handler_running_ = false;
        conn->notify();
      });
    });
  } catch (const std::system_error& e) {
    log::Printf("http: cannot start a handler for {}: {}", remote_, e.what());
    handler_running_ = false;
    ex->owner.reset();
    ex_.reset();
    co_return;
  }
  if (body_done_) startBackgroundRead();

  while (handler_running_) {
    co_await waitEvent();
    co_await performCalls();
    if (read_ready_ && !reading_) {
      // The read started once the body was in: the next request, or the client going away.
      read_ready_ = false;
      if (read_ec_) {
        peer_gone_ = true;
        cancelRequest();
      }
    }
  }
  co_await performCalls();
  co_await finishAnswer(*ex);
  ex_.reset();
}

asio::awaitable<void> Conn::performCalls() {
  while (!calls_.empty()) {
    ConnCall* c = calls_.front();
    calls_.erase(calls_.begin());
    Result<std::size_t> r = std::unexpected(ErrConnectionClosed);
    try {
      if (c->kind == ConnCall::Kind::kRead) {
        r = co_await readBody(c->into);
      } else {
        r = co_await writeStream(*ex_, c->data);
      }
    } catch (const std::exception& e) {
      log::Printf("http: connection from {} failed: {}", remote_, e.what());
      closeSocket();
    }
    c->result = std::move(r);
    c->done.release();
  }
}

// ---- answers

// The head for what the handler left: decides framing, keep-alive, Content-Type and Date.
// `whole`: the handler has returned and `first_bytes` is the entire body.
const std::string& Conn::composeHead(ConnExchange& ex, std::string_view first_bytes, bool whole) {
  const Headers& h = ex.sent;
  const int status = ex.code;
  const bool allowed = BodyAllowedForStatus(status);
  body_on_wire_ = allowed && !head_method_;
  chunked_ = false;

  bool has_type = false, has_encoding = false, has_date = false, wants_close = false;
  std::size_t size = 0;
  for (const auto& [name, value] : h.All()) {
    size += name.size() + value.size() + 4;
    if (ascii::EqualFold(name, "Content-Type")) {
      has_type = true;
    } else if (ascii::EqualFold(name, "Content-Encoding")) {
      has_encoding = true;
    } else if (ascii::EqualFold(name, "Date")) {
      has_date = true;
    } else if (ascii::EqualFold(name, "Connection")) {
      wants_close = wants_close || HasToken(value, "close");
    }
  }

  bool keep = client_keep_ && !peer_gone_ && !srv_.shutting_down && !wants_close;
  // Unread input cannot be told apart from the next request.
  if (!body_done_ && (whole || continue_pending_)) keep = false;
  std::optional<std::size_t> length;
  if (!allowed) {
    // No body, so no framing.
  } else if (ex.declared >= 0) {
    if (whole && !head_method_ && ex.written != ex.declared) keep = false;
  } else if (whole) {
    if (!head_method_ || !first_bytes.empty()) length = first_bytes.size();
  } else if (head_method_) {
    // No body follows, so no framing is needed.
  } else if (minor_ >= 1) {
    chunked_ = true;
  } else {
    keep = false;  // HTTP/1.0 without a length: the close ends the body
  }
  keep_ = keep;

  std::string& out = head_;
  out.clear();
  out.reserve(size + 160);
  AppendStatusLine(out, status);
  for (const auto& [name, value] : h.All()) {
    // Framing and the connection are the server's to say.
    if (ascii::EqualFold(name, "Transfer-Encoding") || ascii::EqualFold(name, "Connection"))
      continue;
    if (!allowed && ascii::EqualFold(name, "Content-Length")) continue;
    if (status == 304 && ascii::EqualFold(name, "Content-Type")) continue;
    AppendField(out, name, value);
  }
  if (allowed && !first_bytes.empty() && !has_type && !has_encoding)
    AppendField(out, "Content-Type", DetectContentType(first_bytes.substr(0, kSniffLen)));
  if (length) {
    out += "Content-Length: ";
    out += std::to_string(*length);
    out += "\r\n";
  }
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  if (!has_date) {
    out += "Date: ";
    out += CurrentHTTPDate();
    out += "\r\n";
  }
  if (!keep && (minor_ >= 1 || faulty_framing_)) {
    out += "Connection: close\r\n";
  } else if (keep && minor_ == 0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

// A streaming write: the head first if it has not gone out, then the buffered bytes and `data`.
asio::awaitable<Result<std::size_t>> Conn::writeStream(ConnExchange& ex, std::string_view data) {
  std::string_view head;
  if (!ex.streaming) {
    std::string first = ex.pending.substr(0, kSniffLen);
    first.append(data.substr(0, kSniffLen - first.size()));
    head = composeHead(ex, first, false);
    ex.streaming = true;
  }
  const std::size_t n = ex.pending.size() + data.size();
  std::string size_line;
  std::array<asio::const_buffer, 5> parts{};
  parts[0] = asio::buffer(head);
  if (body_on_wire_ && n > 0) {
    if (chunked_) {
      size_line = fmt::format("{:x}\r\n", n);
      parts[1] = asio::buffer(size_line);
      parts[4] = asio::buffer("\r\n", 2);
    }
    parts[2] = asio::buffer(ex.pending);
    parts[3] = asio::buffer(data);
  }
  if (const error_code ec = co_await writeAll(parts)) co_return std::unexpected(ioError(ec));
  co_return n;
}

asio::awaitable<void> Conn::finishAnswer(ConnExchange& ex) {
  if (ex.threw) {
    log::Printf("http: handler failed serving {}: {}", remote_, *ex.threw);
    if (ex.streaming) {
      // Part of the answer is out: only a cut connection tells the client it is incomplete.
      keep_ = false;
      co_return;
    }
    ex.code = 500;
    ex.sent = Headers{};
    ex.sent.Set("Content-Type", "text/plain; charset=utf-8");
    ex.sent.Set("X-Content-Type-Options", "nosniff");
    ex.declared = -1;
    ex.pending = "Internal Server Error\n";
  }

  if (!ex.streaming) {
    if (!body_done_ && !co_await drainBody()) linger_ = true;
    const std::string& head = composeHead(ex, ex.pending, true);
    const std::array<asio::const_buffer, 2> parts{
        asio::buffer(head),
        body_on_wire_ ? asio::const_buffer(asio::buffer(ex.pending)) : asio::const_buffer()};
    if (co_await writeAll(parts)) keep_ = false;
  } else {
    std::string size_line;
    std::array<asio::const_buffer, 4> parts{};
    if (body_on_wire_) {
      if (chunked_ && !ex.pending.empty()) {
        size_line = fmt::format("{:x}\r\n", ex.pending.size());
        parts[0] = asio::buffer(size_line);
        parts[2] = asio::buffer("\r\n", 2);
      }
      parts[1] = asio::buffer(ex.pending);
      if (chunked_) parts[3] = asio::buffer("0\r\n\r\n", 5);
    }
    if (co_await writeAll(parts)) keep_ = false;
    if (ex.declared >= 0 && body_on_wire_ && ex.written != ex.declared) keep_ = false;
    if (!body_done_ && keep_ && !co_await drainBody()) keep_ = false;
  }
  if (!body_done_) linger_ = true;
  write_deadline_ = kNever;
}

asio::awaitable<void> Conn::answerError(int status) {
  std::string text(StatusText(status));
  text.push_back('\n');
  Headers h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Connection", "close");
  h.Set("Date", std::string(CurrentHTTPDate()));
  h.Set("Content-Length", std::to_string(text.size()));
  std::string out;
  AppendHead(out, status, h);
  out += text;
  setWriteDeadline(DeadlineAfter(Clock::now(), srv_.limits.write));
  co_await writeAll(asio::buffer(out));
  keep_ = false;
}

// ---- the request body

asio::awaitable<Result<std::size_t>> Conn::readBody(std::span<char> into) {
  if (body_done_) co_return 0;
  if (body_err_) co_return std::unexpected(*body_err_);
  if (continue_pending_) {
    continue_pending_ = false;
    // Once the answer's head is out the client has its answer; a 100 would come too late.
    if (!ex_ || !ex_->streaming) {
      if (const error_code ec = co_await writeAll(asio::buffer(kContinue))) {
        body_err_ = ioError(ec);
        co_return std::unexpected(*body_err_);
      }
    }
  }
  RequestParser& p = *parser_;
  p.out = into.data();
  p.out_left = into.size();
  for (;;) {
    beast::error_code ec = beast::http::error::need_more;
    std::size_t used = 0;
    if (buf_.size() > 0) {
      used = p.put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == beast::http::error::need_buffer) ec = {};
      // Beast keeps a chunk line, or the trailer section, in the buffer until it is whole, with
      // no bound of its own: allow it what a head may take.
      if (ec == beast::http::error::need_more && buf_.size() >= srv_.limits.max_head)
        ec = beast::http::error::header_limit;
    }
    const std::size_t got = into.size() - p.out_left;
    body_read_ += static_cast<std::int64_t>(got);
    if (p.is_done()) {
      p.out = nullptr;
      p.out_left = 0;
      onBodyDone();
      co_return got;
    }
    if (ec && ec != beast::http::error::need_more) {
      p.out = nullptr;
      p.out_left = 0;
      body_err_ = Error("http: malformed request body: " + ec.message());
      if (got > 0) co_return got;
      co_return std::unexpected(*body_err_);
    }
    if (got > 0) {
      p.out = nullptr;
      p.out_left = 0;
      co_return got;
    }
    if (!ec && used > 0 && buf_.size() > 0) continue;
    if (const error_code rec = co_await readMore(kBodyRead)) {
      p.out = nullptr;
      p.out_left = 0;
      if (rec == asio::error::eof) {
        body_err_ = ErrUnexpectedEOF;
      } else {
        body_err_ = ioError(rec);
      }
      if (rec != asio::error::timed_out) cancelRequest();
      co_return std::unexpected(*body_err_);
    }
  }
}

// Reads and drops what is left of the body, up to a bound; true when it ended.
asio::awaitable<bool> Conn::drainBody() {
  if (body_done_) co_return true;
  if (body_err_ || continue_pending_) co_return false;
  if (body_length_ >= 0 && body_length_ - body_read_ > static_cast<std::int64_t>(kMaxDrain))
    co_return false;
  constexpr std::size_t kScratch = 16 * 1024;
  auto scratch = std::make_unique<char[]>(kScratch);
  std::uint64_t total = 0;
  while (total <= kMaxDrain) {
    auto n = co_await readBody({scratch.get(), kScratch});
    if (!n) co_return false;
    if (*n == 0) co_return body_done_;
    total += *n;
  }
  co_return false;
}

void Conn::onBodyDone() {
  body_done_ = true;
  if (handler_running_) startBackgroundRead();
}

// While the handler runs with the whole body in, a read watches for the client going away; its
// bytes, if any, are the next request.
void Conn::startBackgroundRead() {
  if (reading_ || read_ready_ || closed_ || buf_.size() > 0) return;
  read_deadline_ = kNever;
  read_expired_ = false;
  if (buf_.capacity() > kKeptBuffer) buf_.shrink_to_fit();
  startRead(kHeadRead);
}

// ---- socket primitives

void Conn::startRead(std::size_t want) {
  reading_ = true;
  sock_.async_read_some(
      buf_.prepare(want),
      asio::bind_cancellation_slot(
          read_cancel_.slot(), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->reading_ = false;
            self->buf_.commit(n);
            if (ec == asio::error::operation_aborted && self->read_expired_)
              ec = asio::error::timed_out;
            if (ec && ec != asio::error::operation_aborted && ec != asio::error::timed_out)
              self->read_error_ = ec;
            self->read_ec_ = ec;
            self->read_ready_ = true;
            self->notify();
          }));
}

// Waits for the pending read, starting one if none is; the error of the read, if any.
asio::awaitable<error_code> Conn::readMore(std::size_t want) {
  if (!reading_ && !read_ready_) {
    if (read_error_) co_return read_error_;  // end of input, or a broken connection
    if (read_expired_) co_return asio::error::timed_out;
    startRead(want);
  }
  while (!read_ready_) co_await waitEvent();
  read_ready_ = false;
  co_return read_ec_;
}

template <class Buffers>
asio::awaitable<error_code> Conn::writeAll(const Buffers& buffers) {
  if (closed_) co_return asio::error::operation_aborted;
  // After a failure the socket may never signal again; nothing more goes out on it.
  if (write_error_) co_return write_error_;
  if (write_expired_) co_return asio::error::timed_out;
  auto [ec, n] = co_await asio::async_write(
      sock_, buffers,
      asio::bind_cancellation_slot(write_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
  (void)n;
  if (ec == asio::error::operation_aborted && write_expired_) ec = asio::error::timed_out;
  if (ec) {
    write_error_ = ec;
    keep_ = false;
    cancelRequest();
  }
  co_return ec;
}

asio::awaitable<void> Conn::closeConnection() {
  if (reading_) {
    read_cancel_.emit(asio::cancellation_type::terminal);
    co_await readMore(0);
  }
  if (!closed_ && (linger_ || buf_.size() > 0) && !forced_ && !srv_.shutting_down) {
    // Closing with unread input makes the kernel reset the connection, which can destroy the
    // answer before the client reads it; so stop sending and drop input for a moment first.
    error_code ig;
    sock_.shutdown(tcp::socket::shutdown_send, ig);
    lingering_ = true;
    setReadDeadline(DeadlineAfter(Clock::now(), kLinger));
    for (;;) {
      buf_.consume(buf_.size());
      if (co_await readMore(4096)) break;
    }
    lingering_ = false;
  }
  closeSocket();
  timer_.cancel();
  cancelRequest();
}

void Conn::closeSocket() {
  if (closed_) return;
  closed_ = true;
  error_code ig;
  sock_.close(ig);
}

void Conn::cancelRequest() {
  if (ex_ && ex_->cancel) ex_->cancel();
}

Error Conn::ioError(error_code ec) const {
  if (ec == asio::error::timed_out) return ErrTimeout;
  if (forced_ || closed_ || ec == asio::error::operation_aborted) return ErrConnectionClosed;
  return WrapAs(ErrConnectionClosed, ascii::LowerFirst(ec.message()));
}

// ---- deadlines

void Conn::setReadDeadline(Clock::time_point t) {
  read_deadline_ = t;
  read_expired_ = false;
  armTimer();
}

void Conn::setWriteDeadline(Clock::time_point t) {
  write_deadline_ = t;
  write_expired_ = false;
  armTimer();
}

void Conn::armTimer() {
  const Clock::time_point next = std::min(read_deadline_, write_deadline_);
  if (next >= timer_at_ || closed_) return;
  timer_at_ = next;
  timer_.expires_at(next);
  timer_.async_wait([self = shared_from_this()](error_code ec) { self->onTimer(ec); });
}

void Conn::onTimer(error_code ec) {
  if (ec == asio::error::operation_aborted) return;
  timer_at_ = kNever;
  if (closed_) return;
  const Clock::time_point now = Clock::now();
  if (now >= read_deadline_) {
    read_deadline_ = kNever;
    read_expired_ = true;
    read_cancel_.emit(asio::cancellation_type::terminal);
  }
  if (now >= write_deadline_) {
    write_deadline_ = kNever;
    write_expired_ = true;
    write_cancel_.emit(asio::cancellation_type::terminal);
  }
  armTimer();
}

// ---- wake-ups

// Resumes the coroutine if it waits in waitEvent, else makes its next waitEvent return at once.
void Conn::notify() {
  signaled_ = true;
  if (waiter_) {
    auto resume = std::move(waiter_);
    waiter_ = nullptr;
    resume();
  }
}

asio::awaitable<void> Conn::waitEvent() {
  if (!signaled_) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) { waiter_ = [h = std::move(handler)]() mutable { std::move(h)(); }; },
        asio::use_awaitable);
  }
  signaled_ = false;
}

// ---- the server's side

ServerState::ServerState(ServerOptions opts)
    : options(std::move(opts)),
      limits([&] {
        auto limit = [](std::chrono::milliseconds d) {
          return d.count() > 0 ? std::chrono::duration_cast<Clock::duration>(d)
                               : Clock::duration::max();
        };
        Limits l{};
        l.read = limit(options.ReadTimeout);
        l.head = std::min(
            options.ReadHeaderTimeout.count() > 0 ? limit(options.ReadHeaderTimeout) : l.read,
            l.read);
        l.idle = options.IdleTimeout.count() > 0 ? limit(options.IdleTimeout) : l.read;
        l.write = limit(options.WriteTimeout);
        l.max_head = static_cast<std::uint32_t>(
            std::min<std::size_t>(std::max<std::size_t>(options.MaxHeaderBytes, 1),
                                  std::numeric_limits<std::uint32_t>::max()));
        return l;
      }()),
      io_threads(options.IoThreads > 0 ? options.IoThreads
                                       : std::max(1u, std::thread::hardware_concurrency())),
      workers(std::max(4u, io_threads), std::chrono::seconds(30)) {
  for (unsigned i = 0; i < io_threads; ++i) {
    iocs.push_back(std::make_unique<asio::io_context>(1));
    // A context opens its epoll and wake-up descriptors with its first timer or socket; doing
    // it now keeps the process's descriptor count flat once it serves.
    asio::steady_timer warm(*iocs.back());
  }
}

bool ServerState::Register(Conn& conn) {
  std::lock_guard lock(mu);
  if (shutting_down) return false;
  conn.pos = conns.insert(conns.end(), &conn);
  conn.registered = true;
  return true;
}

void ServerState::Unregister(Conn& conn) {
  {
    std::lock_guard lock(mu);
    if (!conn.registered) return;
    conns.erase(conn.pos);
    conn.registered = false;
  }
  changed.notify_all();
}

void ServerState::NotifyConnections(bool force) {
  std::lock_guard lock(mu);
  for (Conn* c : conns) {
    auto conn = c->weak_from_this().lock();
    if (!conn) continue;  // on its way out
    asio::post(conn->Executor(), [conn, force] {
      if (force) {
        conn->ForceClose();
      } else {
        conn->OnShutdown();
      }
    });
  }
}

void StartConnection(ServerState& srv, Socket socket) {
  error_code ig;
  socket.set_option(tcp::no_delay(true), ig);
  socket.set_option(asio::socket_base::keep_alive(true), ig);
  // Probe dead peers after 15 s rather than the system's two hours.
  const int secs = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  auto conn = std::make_shared<Conn>(srv, std::move(socket));
  if (!srv.Register(*conn)) return;  // shutting down: the socket closes with `conn`
  asio::co_spawn(conn->Executor(), Conn::Run(conn), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      log::Printf("http: connection failed: {}", err.what());
    } catch (...) {
      log::Print("http: connection failed");
    }
  });
}

}  // namespace quillon::http::detail
