// Shared pieces of the fuzz harnesses: a property check that stops the run with the input kept,
// and a body reader whose read sizes come from the input, so parsers are fed in odd steps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"

namespace quillon::fuzz {

// libFuzzer keeps the input of a run that aborts; the message says which property broke.
[[noreturn]] inline void Violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "PROPERTY VIOLATED: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(cond)                                               \
  do {                                                                 \
    if (!(cond)) ::quillon::fuzz::Violated(#cond, __FILE__, __LINE__); \
  } while (0)

// Hands out `data` in reads whose sizes come from `seed` by a small LCG, so the same input always
// splits the same way: mostly 1..16 bytes, often up to 1 KiB or 16 KiB, and one read in eight as
// much as asked. Full reads then start at every offset, over the whole length, so the reader's
// buffer is filled from positions its own step never lands on.
class ChunkedBody : public http::BodyReader {
 public:
  ChunkedBody(std::string data, std::uint32_t seed) : data_(std::move(data)), state_(seed | 1) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    state_ = state_ * 1664525u + 1013904223u;
    const std::uint32_t r = state_ >> 8;
    std::size_t want = buf.size();
    switch (state_ >> 29) {
      case 0:
      case 1:
      case 2:
      case 3:
        want = 1 + (r & 15);
        break;
      case 4:
      case 5:
        want = 1 + (r & 1023);
        break;
      case 6:
        want = 1 + (r & 16383);
        break;
      default:
        break;
    }
    const std::size_t n = std::min({buf.size(), want, data_.size() - read_});
    std::memcpy(buf.data(), data_.data() + read_, n);
    read_ += n;
    return n;
  }

 private:
  std::string data_;
  std::uint32_t state_;
  std::size_t read_ = 0;
};

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quillon::fuzz
