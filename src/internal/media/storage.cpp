#include "internal/media/storage.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/ascii.hpp"
#include "platform/http/conditional.hpp"

namespace quillon::media {
namespace {

constexpr std::size_t kMaxIdleHandles = 8;
constexpr std::size_t kMaxErrorBody = 64 * 1024;
// How soon a transfer blocked on the network notices that its context has ended.
constexpr int kPollMs = 100;
constexpr const char* kSigV4 = "aws:amz:us-east-1:s3";

// S3 signs the path as sent: each segment percent-encoded once, "/" kept between them.
std::string encodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (ascii::IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool validPort(std::string_view port) {
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc{} && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// "host", "host:port", "[v6]" or "[v6]:port"; a scheme or a path makes it invalid.
bool validEndpoint(std::string_view endpoint) {
  std::string_view host = endpoint;
  std::optional<std::string_view> port;
  if (endpoint.starts_with('[')) {
    std::size_t close = endpoint.find(']');
    if (close == std::string_view::npos) return false;
    host = endpoint.substr(1, close - 1);
    std::string_view rest = endpoint.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](unsigned char c) {
          return ascii::IsHexDigit(c) || c == ':' || c == '.';
        }))
      return false;
  } else {
    std::size_t colon = endpoint.find(':');
    if (colon != std::string_view::npos) {
      host = endpoint.substr(0, colon);
      port = endpoint.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](unsigned char c) {
          return ascii::IsAlnum(c) || c == '.' || c == '-' || c == '_';
        }))
      return false;
  }
  return !port || validPort(*port);
}

// The text of the first <tag> element of an S3 error document, entities decoded.
std::string xmlText(std::string_view body, std::string_view tag) {
  std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  std::size_t begin = body.find(open);
  if (begin == std::string_view::npos) return "";
  begin += open.size();
  std::size_t end = body.find(close, begin);
  if (end == std::string_view::npos) return "";
  std::string_view raw = body.substr(begin, end - begin);
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    bool replaced = false;
    if (raw[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (raw.substr(i).starts_with(entity)) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += raw[i++];
  }
  return out;
}

// A header line from curl: blanks before, blanks and the line end after.
std::string_view trim(std::string_view s) {
  return ascii::TrimRight(ascii::TrimLeft(s, ascii::kOws), " \t\r\n");
}

// A whole decimal number, or -1.
std::int64_t decimal(std::string_view s) {
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc{} && end == s.data() + s.size() && n >= 0 ? n : -1;
}

// "bytes FIRST-LAST/TOTAL" of a 206 answer; nullopt for any other form.
struct ContentRange {
  std::int64_t first, last, total;
};
std::optional<ContentRange> parseContentRange(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const std::size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  ContentRange r{decimal(v.substr(0, dash)), decimal(v.substr(dash + 1, slash - dash - 1)),
                 decimal(v.substr(slash + 1))};
  if (r.first < 0 || r.last < r.first || r.total <= r.last) return std::nullopt;
  return r;
}

// An easy handle driven through its own multi handle: the multi keeps the connection cache,
// so a handle taken from the pool reuses the connection its last request left open.
struct Handle {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

}  // namespace

struct MinioStorage::Client {
  std::string base_url;  // "http://host:port/"
  std::string access_key;
  std::string secret_key;

  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;

  std::unique_ptr<Handle> Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    if (h->easy == nullptr || h->multi == nullptr) return nullptr;
    return h;
  }

  void Release(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

namespace {

enum class Method { kGet, kHead, kPut, kDelete };

std::string_view methodName(Method m) {
  switch (m) {
    case Method::kGet:
      return "GET";
    case Method::kHead:
      return "HEAD";
    case Method::kPut:
      return "PUT";
    case Method::kDelete:
      return "DELETE";
  }
  return "";
}

// One request on a pooled handle. Driven on the caller's thread; a GET body is handed out a
// callback's worth at a time, pausing the transfer while the reader has not taken it.
class Transfer final : public http::BodyReader {
 public:
  Transfer(std::shared_ptr<MinioStorage::Client> client, Context ctx, Method method,
           std::string_view path, std::optional<http::ByteRange> range = std::nullopt)
      : range_(range),
        client_(std::move(client)),
        ctx_(std::move(ctx)),
        method_(method),
        url_(client_->base_url + encodePath(path)),
        what_(fmt::format("s3: {} {:?}", methodName(method), path)) {}

  ~Transfer() override {
    if (!handle_) return;
    if (added_) curl_multi_remove_handle(handle_->multi, handle_->easy);  // closes a cut-off one
    curl_slist_free_all(headers_);
    client_->Release(std::move(handle_));
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Result<void> Start(http::BodyReader* body = nullptr, std::int64_t size = 0,
                     std::string_view content_type = {}) {
    if (auto err = ctx_.Err()) return std::unexpected(Wrap(*err, what_));
    if (content_type.find_first_of("\r\n", 0) != std::string_view::npos ||
        content_type.find('\0') != std::string_view::npos)
      return Fail(what_ + ": invalid content type");
    handle_ = client_->Acquire();
    if (!handle_) return Fail(what_ + ": cannot create a curl handle");
    body_ = body;
    upload_size_ = size;

    CURL* e = handle_->easy;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    if (!client_->access_key.empty() && !client_->secret_key.empty()) {
      curl_easy_setopt(e, CURLOPT_AWS_SIGV4, kSigV4);
      curl_easy_setopt(e, CURLOPT_USERNAME, client_->access_key.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, client_->secret_key.c_str());
    }
    // Bodies are streamed, so their hash is not known before they are sent.
    headers_ = curl_slist_append(headers_, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    if (range_)
      headers_ = curl_slist_append(
          headers_, fmt::format("Range: bytes={}-{}", range_->First, range_->Last).c_str());
    switch (method_) {
      case Method::kGet:
        break;
      case Method::kHead:
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        break;
      case Method::kDelete:
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
      case Method::kPut:
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        // Lets curl itself send the body again when a kept connection died under the request.
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        if (!content_type.empty())
          headers_ =
              curl_slist_append(headers_, fmt::format("Content-Type: {}", content_type).c_str());
        break;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    if (CURLMcode mc = curl_multi_add_handle(handle_->multi, e); mc != CURLM_OK)
      return Fail(fmt::format("{}: {}", what_, curl_multi_strerror(mc)));
    added_ = true;
    return {};
  }

  // Drives the transfer until `ready()` holds or it ends; a failed transfer is an error.
  template <class Ready>
  Result<void> Drive(Ready ready) {
    for (;;) {
      if (done_) return outcome();
      if (ready()) return {};
      if (auto err = ctx_.Err()) return std::unexpected(Wrap(*err, what_));
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(handle_->multi, &running); mc != CURLM_OK)
        return Fail(fmt::format("{}: {}", what_, curl_multi_strerror(mc)));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(handle_->multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        done_ = true;
        result_ = msg->data.result;
      }
      if (done_ && diedOnAKeptConnection()) {
        if (auto r = restart(); !r) return r;
        continue;
      }
      if (done_ || ready()) continue;
      if (CURLMcode mc = curl_multi_poll(handle_->multi, nullptr, 0, kPollMs, nullptr);
          mc != CURLM_OK)
        return Fail(fmt::format("{}: {}", what_, curl_multi_strerror(mc)));
    }
  }
  Result<void> Run() {
    return Drive([] { return false; });
  }
  Result<void> RunUntilHeaders() {
    return Drive([this] { return headers_done_; });
  }

  bool Succeeded() const { return status_ >= 200 && status_ < 300; }
  long Status() const { return status_; }
  // The store's word for "try again": a fault on its side or too many requests at once.
  bool Transient() const {
    return status_ == 500 || status_ == 502 || status_ == 503 || status_ == 504;
  }
  std::int64_t Sent() const { return sent_; }
  ObjectInfo Info() const {
    std::int64_t size = std::max<std::int64_t>(content_length_, 0);
    if (content_range_) size = content_range_->total;
    return {content_type_, size, etag_, last_modified_};
  }

  // Whether the store's part begins where asked and holds the asked range. Some stores send more
  // than asked (the local one takes "0-0" for "0-"); the reader then stops at the range's end.
  bool AnsweredTheRange() const {
    return status_ == 206 && content_range_ && content_range_->first == range_->First &&
           content_range_->last >= range_->Last &&
           content_length_ == content_range_->last - content_range_->first + 1;
  }
  // What the store said it sent, for the error of a part that does not fit.
  std::string SentRange() const {
    if (!content_range_) return fmt::format("{} without a range", status_);
    return fmt::format("{} with bytes {}-{}/{}", status_, content_range_->first,
                       content_range_->last, content_range_->total);
  }

  // A HEAD answer has no body, so its 404 stands for the code.
  bool NoSuchKey() const {
    return method_ == Method::kHead ? status_ == 404 : xmlText(err_body_, "Code") == "NoSuchKey";
  }

  // The store's refusal: its code and message when it sent an error document.
  Error StoreError() const {
    std::string code = xmlText(err_body_, "Code");
    if (code.empty()) return Error(fmt::format("{}: {} {}", what_, status_, reason_));
    return Error(fmt::format("{}: {} {}: {}", what_, status_, code, xmlText(err_body_, "Message")));
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (auto err = ctx_.Err()) return std::unexpected(Wrap(*err, what_));
    while (pending_off_ == pending_.size()) {
      if (done_) {
        if (auto r = outcome(); !r) return std::unexpected(r.error());
        if (content_length_ >= 0 && received_ != content_length_)
          return Fail(fmt::format("{}: body ended after {} of {} bytes", what_, received_,
                                  content_length_));
        return 0;
      }
      if (paused_) {
        paused_ = false;  // curl may hand the held data over right here
        if (CURLcode rc = curl_easy_pause(handle_->easy, CURLPAUSE_CONT); rc != CURLE_OK)
          return Fail(fmt::format("{}: {}", what_, curl_easy_strerror(rc)));
        continue;
      }
      if (auto r = Drive([this] { return pending_off_ < pending_.size(); }); !r)
        return std::unexpected(r.error());
    }
    std::size_t n = std::min(buf.size(), pending_.size() - pending_off_);
    std::copy_n(pending_.data() + pending_off_, n, buf.data());
    pending_off_ += n;
    return n;
  }

 private:
  Result<void> outcome() const {
    if (result_ == CURLE_OK) return {};
    if (cancel_error_) return std::unexpected(Wrap(*cancel_error_, what_));
    if (read_error_) return std::unexpected(Wrap(*read_error_, what_));
    return Fail(
        fmt::format("{}: {}", what_, errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(result_)));
  }

  // A store may close a kept connection as idle at the moment a request goes out on it. curl
  // resends on a new connection in most such cases, but not when a send fails mid-body; so a
  // request that met a dead kept connection before its answer began is sent once more, on a fresh
  // one. Nothing of an answer has reached the caller then, so any method may go out again: reads
  // are safe, and a removal or a replacement with the same bytes is idempotent.
  bool diedOnAKeptConnection() {
    if (retried_ || answered_ || cancel_error_ || read_error_) return false;
    if (result_ != CURLE_SEND_ERROR && result_ != CURLE_RECV_ERROR && result_ != CURLE_GOT_NOTHING)
      return false;
    long connects = -1;
    curl_easy_getinfo(handle_->easy, CURLINFO_NUM_CONNECTS, &connects);
    return connects == 0;
  }

  Result<void> restart() {
    retried_ = true;
    if (sent_ > 0 && !body_->Rewind()) return outcome();  // the body cannot be sent again
    sent_ = 0;
    done_ = false;
    result_ = CURLE_OK;
    errbuf_[0] = '\0';
    curl_multi_remove_handle(handle_->multi, handle_->easy);
    added_ = false;
    curl_easy_setopt(handle_->easy, CURLOPT_FRESH_CONNECT, 1L);
    if (CURLMcode mc = curl_multi_add_handle(handle_->multi, handle_->easy); mc != CURLM_OK)
      return Fail(fmt::format("{}: {}", what_, curl_multi_strerror(mc)));
    added_ = true;
    return {};
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::size_t len = size * count;
    std::string_view line = trim(std::string_view(data, len));
    if (line.starts_with("HTTP/")) {  // each status line starts a new block (after a 100)
      std::size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      long status = 0;
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), status);
      t.status_ = status;
      if (status >= 200) t.answered_ = true;  // a 100 Continue promises nothing yet
      t.reason_ = std::string(rest.size() > 4 ? rest.substr(4) : "");
      t.content_type_.clear();
      t.content_length_ = -1;
      t.etag_.clear();
      t.last_modified_.reset();
      t.content_range_.reset();
    } else if (line.empty()) {
      if (t.status_ >= 200) t.headers_done_ = true;
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
      if (ascii::EqualFold(name, "Content-Type")) {
        t.content_type_ = std::string(value);
      } else if (ascii::EqualFold(name, "Content-Length")) {
        t.content_length_ = decimal(value);
      } else if (ascii::EqualFold(name, "ETag")) {
        t.etag_ = std::string(value);
      } else if (ascii::EqualFold(name, "Last-Modified")) {
        t.last_modified_ = http::ParseHTTPDate(
            value, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
      } else if (ascii::EqualFold(name, "Content-Range")) {
        t.content_range_ = parseContentRange(value);
      }
    }
    return len;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::size_t len = size * count;
    if (!(t.status_ >= 200 && t.status_ < 300)) {  // an error document, kept to read its code
      t.err_body_.append(data, std::min(len, kMaxErrorBody - t.err_body_.size()));
      return len;
    }
    if (t.method_ != Method::kGet) return len;
    if (t.pending_off_ < t.pending_.size()) {
      t.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.pending_.assign(data, len);
    t.pending_off_ = 0;
    t.received_ += static_cast<std::int64_t>(len);
    return len;
  }

  static std::size_t onRead(char* buf, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::int64_t left = t.upload_size_ - t.sent_;
    if (left <= 0 || t.body_ == nullptr) return 0;
    std::size_t want = std::min<std::size_t>(size * count, static_cast<std::size_t>(left));
    auto got = t.body_->Read(std::span<char>(buf, want));
    if (!got) {
      t.read_error_ = got.error();
      return CURL_READFUNC_ABORT;
    }
    if (*got == 0) {  // sending less than announced would leave the store waiting
      t.read_error_ =
          Error(fmt::format("body ended after {} of {} bytes", t.sent_, t.upload_size_));
      return CURL_READFUNC_ABORT;
    }
    t.sent_ += static_cast<std::int64_t>(*got);
    return *got;
  }

  // curl only ever asks to go back to the start, to send the body again.
  static int onSeek(void* self, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(self);
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    if (t.sent_ > 0 && !t.body_->Rewind()) return CURL_SEEKFUNC_CANTSEEK;
    t.sent_ = 0;
    return CURL_SEEKFUNC_OK;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(self);
    if (auto err = t.ctx_.Err()) {
      t.cancel_error_ = *err;
      return 1;
    }
    return 0;
  }

  std::optional<http::ByteRange> range_;
  std::shared_ptr<MinioStorage::Client> client_;
  Context ctx_;
  Method method_;
  std::string url_;
  std::string what_;
  std::unique_ptr<Handle> handle_;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {};

  http::BodyReader* body_ = nullptr;
  std::int64_t upload_size_ = 0;
  std::int64_t sent_ = 0;

  long status_ = 0;
  std::string reason_;
  std::string content_type_;
  std::int64_t content_length_ = -1;
  std::string etag_;
  std::optional<std::chrono::sys_seconds> last_modified_;
  std::optional<ContentRange> content_range_;
  bool headers_done_ = false;
  std::string err_body_;

  std::string pending_;
  std::size_t pending_off_ = 0;
  std::int64_t received_ = 0;
  bool paused_ = false;

  bool answered_ = false;  // the final answer's status line has arrived
  bool retried_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> cancel_error_;
  std::optional<Error> read_error_;
};

}  // namespace

MinioStorage::MinioStorage(std::shared_ptr<Client> client, std::string bucket)
    : client_(std::move(client)), bucket_(std::move(bucket)) {}

MinioStorage::~MinioStorage() = default;

namespace {

// Uploads never name a key with a NUL, and the store refuses such names: nothing is stored there.
bool unstorableKey(std::string_view key) { return key.find('\0') != std::string_view::npos; }

}  // namespace

namespace {

// A transient refusal is asked again after these pauses (S3 clients retry 5xx answers alike);
// the request's deadline still bounds the whole.
constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(50),
                                                      std::chrono::milliseconds(250)};

// Runs `attempt` (which returns the finished transfer or an error) until its answer is not a
// transient refusal, the pauses are used up, `again` says the request cannot go out once more,
// or the context ends. Returns the last transfer.
template <class Attempt, class Again>
auto withRetries(const Context& ctx, Attempt attempt, Again again) -> decltype(attempt()) {
  for (std::size_t i = 0;; ++i) {
    auto t = attempt();
    if (!t || (*t)->Succeeded() || !(*t)->Transient() || i == std::size(kRetryPauses) ||
        !again(**t))
      return t;
    if (ctx.WaitUntil(std::chrono::steady_clock::now() + kRetryPauses[i])) return t;
  }
}

bool always(const Transfer&) { return true; }

// One request, run until its answer is known: a GET that succeeds stops at its headers, with its
// body still to read; any other answer is read whole.
Result<std::unique_ptr<Transfer>> send(const std::shared_ptr<MinioStorage::Client>& client,
                                       const Context& ctx, Method method, const std::string& path,
                                       http::BodyReader* body = nullptr, std::int64_t size = 0,
                                       std::string_view content_type = {},
                                       std::optional<http::ByteRange> range = std::nullopt) {
  auto t = std::make_unique<Transfer>(client, ctx, method, path, range);
  if (auto r = t->Start(body, size, content_type); !r) return std::unexpected(r.error());
  if (method == Method::kGet) {
    if (auto r = t->RunUntilHeaders(); !r) return std::unexpected(r.error());
    if (t->Succeeded()) return t;
  }
  if (auto r = t->Run(); !r) return std::unexpected(r.error());
  return t;
}

// The first `left` bytes of a transfer; dropping it before its end closes the store connection.
class Part final : public http::BodyReader {
 public:
  Part(std::unique_ptr<Transfer> t, std::int64_t left) : t_(std::move(t)), left_(left) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return 0;
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(left_, static_cast<std::int64_t>(buf.size())));
    auto n = t_->Read(buf.first(want));
    if (!n) return n;
    if (*n == 0) return Fail(fmt::format("s3: the range ended {} bytes early", left_));
    left_ -= static_cast<std::int64_t>(*n);
    return n;
  }

 private:
  std::unique_ptr<Transfer> t_;
  std::int64_t left_;
};

Result<Object> open(const std::shared_ptr<MinioStorage::Client>& client, const Context& ctx,
                    const std::string& path, std::optional<http::ByteRange> range) {
  auto t = withRetries(
      ctx, [&] { return send(client, ctx, Method::kGet, path, nullptr, 0, {}, range); }, always);
  if (!t) return std::unexpected(t.error());
  if (!(*t)->Succeeded()) {
    if ((*t)->NoSuchKey()) return std::unexpected(ErrObjectNotFound);
    return std::unexpected((*t)->StoreError());
  }
  // Bytes from elsewhere in the object would be served as the asked ones.
  if (range && !(*t)->AnsweredTheRange())
    return Fail(fmt::format("s3: GET {:?}: asked for bytes {}-{}, the store answered {}", path,
                            range->First, range->Last, (*t)->SentRange()));
  ObjectInfo info = (*t)->Info();
  if (range)
    return Object{.Info = std::move(info),
                  .Body = std::make_unique<Part>(std::move(*t), range->Length())};
  return Object{.Info = std::move(info), .Body = std::move(*t)};
}

}  // namespace

Result<Object> MinioStorage::Get(const Context& ctx, std::string_view key) {
  if (unstorableKey(key)) return std::unexpected(ErrObjectNotFound);
  return open(client_, ctx, bucket_ + "/" + std::string(key), std::nullopt);
}

Result<Object> MinioStorage::GetRange(const Context& ctx, std::string_view key, std::int64_t first,
                                      std::int64_t last) {
  if (unstorableKey(key)) return std::unexpected(ErrObjectNotFound);
  if (first < 0 || last < first)
    return Fail(fmt::format("s3: GET {:?}: invalid range {}-{}", key, first, last));
  return open(client_, ctx, bucket_ + "/" + std::string(key), http::ByteRange{first, last});
}

Result<void> MinioStorage::Put(const Context& ctx, std::string_view key, http::BodyReader& body,
                               std::int64_t size, std::string_view content_type) {
  if (size < 0) return Fail(fmt::format("s3: PUT {:?}: negative size", key));
  if (unstorableKey(key)) return Fail(fmt::format("s3: PUT {:?}: the key holds a NUL", key));
  const std::string path = bucket_ + "/" + std::string(key);
  auto t = withRetries(
      ctx, [&] { return send(client_, ctx, Method::kPut, path, &body, size, content_type); },
      [&](const Transfer& sent) { return sent.Sent() == 0 || body.Rewind(); });
  if (!t) return std::unexpected(t.error());
  if (!(*t)->Succeeded()) return std::unexpected((*t)->StoreError());
  return {};
}

Result<ObjectInfo> MinioStorage::Stat(const Context& ctx, std::string_view key) {
  if (unstorableKey(key)) return std::unexpected(ErrObjectNotFound);
  const std::string path = bucket_ + "/" + std::string(key);
  auto head = withRetries(
      ctx, [&] { return send(client_, ctx, Method::kHead, path); }, always);
  if (!head) return std::unexpected(head.error());
  if (!(*head)->Succeeded())
    return std::unexpected((*head)->NoSuchKey() ? ErrObjectNotFound : (*head)->StoreError());
  return (*head)->Info();
}

Result<void> MinioStorage::Remove(const Context& ctx, std::string_view key) {
  if (auto info = Stat(ctx, key); !info) return std::unexpected(info.error());
  const std::string path = bucket_ + "/" + std::string(key);
  auto del = withRetries(
      ctx, [&] { return send(client_, ctx, Method::kDelete, path); }, always);
  if (!del) return std::unexpected(del.error());
  if (!(*del)->Succeeded()) return std::unexpected((*del)->StoreError());
  return {};
}

Result<std::unique_ptr<MinioStorage>> NewMinioStorage(const config::StorageConfig& cfg) {
  if (!validEndpoint(cfg.Endpoint))
    return Fail(fmt::format("s3: endpoint {:?} is not a host name or address with an optional port",
                            cfg.Endpoint));
  if (cfg.Bucket.empty()) return Fail("s3: bucket name is empty");
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto client = std::make_shared<MinioStorage::Client>();
  client->base_url = fmt::format("{}://{}/", cfg.UseSSL ? "https" : "http", cfg.Endpoint);
  client->access_key = cfg.AccessKey;
  client->secret_key = cfg.SecretKey;

  const Context background;
  {
    Transfer head(client, background, Method::kHead, cfg.Bucket);
    if (auto r = head.Start(); !r) return std::unexpected(r.error());
    if (auto r = head.Run(); !r) return std::unexpected(r.error());
    if (head.Succeeded()) return std::make_unique<MinioStorage>(std::move(client), cfg.Bucket);
    if (head.Status() != 404) return std::unexpected(head.StoreError());
  }
  Transfer create(client, background, Method::kPut, cfg.Bucket);
  if (auto r = create.Start(); !r) return std::unexpected(r.error());
  if (auto r = create.Run(); !r) return std::unexpected(r.error());
  if (!create.Succeeded()) return std::unexpected(create.StoreError());
  return std::make_unique<MinioStorage>(std::move(client), cfg.Bucket);
}

}  // namespace quillon::media
