// The bytes a client sends on one connection, read the way the server reads them: heads fed in
// arrival pieces, each built into a request or refused, bodies read into buffers of varied
// sizes, pipelined requests one after another. The first byte picks the head limit (odd: a small
// one, so the limit is met often; even: the server's own); the next four seed the split into
// pieces. Checked: the split changes nothing but when a cut head is found bad (against one read of
// everything and reads of one byte, for short inputs); a built request carries no control byte in a
// field value and a valid Host; a body read whole matches its declared length; buffers never exceed
// what the limits allow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "platform/ascii.hpp"
#include "platform/http/request_parser.hpp"
#include "platform/http/server.hpp"
#include "platform/http/server_wire.hpp"

namespace {

namespace http = quillon::http;
namespace detail = quillon::http::detail;
using State = detail::BodyStep::State;

// One request as read: the refusing status, or what was built and its body.
struct Outcome {
  int head_refused = 0;   // 400 or 431 from reading the head
  bool head_cut = false;  // input ended inside a head
  int refused = 0;        // 400, 417 or 501 from building the request
  std::string method, uri, path, query, host;
  std::vector<std::pair<std::string, std::string>> fields;
  std::int64_t length = 0;
  bool keep = false, head_method = false, faulty = false, expects_continue = false;
  std::string body;
  State body_end = State::kNeedsMore;  // kDone, kMalformed, or kNeedsMore at the end of input
  bool operator==(const Outcome&) const = default;
};

// Input in pieces: everything at once, one byte at a time, or sizes drawn from a seed.
class Pieces {
 public:
  enum class Mode { kWhole, kBytes, kSeeded };
  Pieces(std::string_view data, Mode mode, std::uint32_t seed)
      : data_(data), mode_(mode), state_(seed | 1) {}

  bool Done() const { return at_ == data_.size(); }

  // Appends the next piece to `buf`.
  void Next(boost::beast::flat_buffer& buf) {
    std::size_t n = data_.size() - at_;
    if (mode_ == Mode::kBytes) n = std::min<std::size_t>(n, 1);
    if (mode_ == Mode::kSeeded) n = std::min(n, step());
    auto out = buf.prepare(n);
    std::memcpy(out.data(), data_.data() + at_, n);
    buf.commit(n);
    at_ += n;
  }

  // The size of the next buffer a body is read into.
  std::size_t ReadSize() {
    if (mode_ == Mode::kBytes) return 1;
    if (mode_ == Mode::kWhole) return 64 << 10;
    return std::min<std::size_t>(step(), 64 << 10);
  }

 private:
  // Mostly short, sometimes up to 128 KiB, so pieces start at every offset of a long input.
  std::size_t step() {
    state_ = state_ * 1664525u + 1013904223u;
    const std::uint32_t r = state_ >> 8;
    switch (state_ >> 30) {
      case 0:
        return 1 + (r & 7);
      case 1:
        return 1 + (r & 255);
      case 2:
        return 1 + (r & 8191);
      default:
        return 1 + (r & 131071);
    }
  }

  std::string_view data_;
  Mode mode_;
  std::uint32_t state_;
  std::size_t at_ = 0;
};

void checkBuilt(const http::Request& r, const detail::RequestFacts& f, std::uint32_t max_head) {
  std::size_t hosts = 0;
  for (const auto& [name, value] : r.Header.All()) {
    FUZZ_CHECK(name.size() + value.size() <= max_head);
    for (char c : value) FUZZ_CHECK(!detail::IsFieldControl(static_cast<unsigned char>(c)));
    if (quillon::ascii::EqualFold(name, "Host")) ++hosts;
  }
  FUZZ_CHECK(hosts <= 1);
  FUZZ_CHECK(hosts == 1 || f.minor == 0);
  if (hosts == 1) FUZZ_CHECK(detail::ValidHost(r.Header.Get("Host")));
  FUZZ_CHECK(r.ContentLength >= -1);
  FUZZ_CHECK(!f.faulty_framing || !f.client_keep);
}

// Reads requests off `data` until one refuses or cannot go on.
std::vector<Outcome> readAll(std::string_view data, std::uint32_t max_head, Pieces::Mode mode,
                             std::uint32_t seed) {
  Pieces in(data, mode, seed);
  boost::beast::flat_buffer buf;
  std::vector<Outcome> out;
  for (;;) {
    if (buf.size() == 0 && in.Done()) return out;
    Outcome o;
    std::optional<detail::RequestParser> p;
    p.emplace(max_head);
    int got = detail::PutHead(*p, buf);
    while (got == detail::kHeadNeedsMore && !in.Done()) {
      // What waits for the rest of the head stays within the head limit.
      FUZZ_CHECK(buf.size() + p->head_used < max_head);
      in.Next(buf);
      got = detail::PutHead(*p, buf);
    }
    if (got == detail::kHeadNeedsMore) {
      o.head_cut = p->got_some() || buf.size() > 0;
      if (o.head_cut) out.push_back(std::move(o));
      return out;
    }
    if (got != detail::kHeadDone) {
      FUZZ_CHECK(got == 400 || got == 431);
      o.head_refused = got;
      out.push_back(std::move(o));
      return out;
    }
    http::Request r;
    const auto facts = detail::BuildRequest(*p, "192.0.2.1:1234", r);
    if (!facts) {
      const int status = facts.error();
      FUZZ_CHECK(status == 400 || status == 417 || status == 501);
      o.refused = status;
      out.push_back(std::move(o));
      return out;
    }
    checkBuilt(r, *facts, max_head);
    o.method = r.Method;
    o.uri = r.RequestURI;
    o.path = r.Path;
    o.query = r.RawQuery;
    o.host = r.Host;
    o.fields = r.Header.All();
    o.length = r.ContentLength;
    o.keep = facts->client_keep;
    o.head_method = facts->head_method;
    o.faulty = facts->faulty_framing;
    o.expects_continue = facts->expects_continue;
    if (facts->body_done) {
      o.body_end = State::kDone;
    } else {
      std::vector<char> into;
      for (;;) {
        into.resize(in.ReadSize());
        const detail::BodyStep step = detail::PutBody(*p, buf, into);
        FUZZ_CHECK(step.got <= into.size());
        o.body.append(into.data(), step.got);
        if (step.state == State::kDone || step.state == State::kMalformed) {
          o.body_end = step.state;
          break;
        }
        FUZZ_CHECK(step.state == State::kPart || step.got == 0);
        if (step.state == State::kNeedsMore) {
          // A chunk line or the trailers wait whole in the buffer: bounded like a head.
          FUZZ_CHECK(buf.size() < max_head);
          if (in.Done()) break;
          in.Next(buf);
        }
      }
    }
    if (o.body_end == State::kDone && o.length >= 0)
      FUZZ_CHECK(static_cast<std::int64_t>(o.body.size()) == o.length);
    const bool go_on = o.body_end == State::kDone && o.keep;
    out.push_back(std::move(o));
    if (!go_on) return out;
  }
}

// Equal, except for how a last head that never completes within the limit ends. Beast checks a
// start line at once when it can and otherwise waits for the end of the head, and it checks the
// limit when a read leaves the head incomplete: so such a head is refused as malformed (400) or
// as too large (431), or is still waiting when the input ends, depending on the split.
bool sameReading(const std::vector<Outcome>& a, const std::vector<Outcome>& b) {
  if (a == b) return true;
  if (a.empty() || a.size() != b.size() || !std::equal(a.begin(), a.end() - 1, b.begin()))
    return false;
  auto unfinished = [](const Outcome& o) { return o.head_cut || o.head_refused != 0; };
  return unfinished(a.back()) && unfinished(b.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint32_t max_head =
      (data[0] & 1) != 0 ? 16 + data[0]
                         : static_cast<std::uint32_t>(http::ServerOptions{}.MaxHeaderBytes);
  std::uint32_t seed;
  std::memcpy(&seed, data + 1, 4);
  const std::string_view wire = quillon::fuzz::AsText(data + 5, size - 5);

  using Mode = Pieces::Mode;
  const std::vector<Outcome> whole = readAll(wire, max_head, Mode::kWhole, 0);
  FUZZ_CHECK(sameReading(readAll(wire, max_head, Mode::kSeeded, seed), whole));
  if (wire.size() <= 4096) FUZZ_CHECK(sameReading(readAll(wire, max_head, Mode::kBytes, 0), whole));
  return 0;
}
