// One snapshot check shared by every request that arrived before it was sent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/error.hpp"

namespace quillon::cache {

// Safe for concurrent use. `ask` reads the database's current snapshot; it runs on the thread of
// one of the callers, never two at once.
class Checker {
 public:
  explicit Checker(std::function<Result<std::string>()> ask) : ask_(std::move(ask)) {}

  // The answer of a check that was sent after this call began, so it reflects every write
  // committed before then. A check already on its way when the call began does not count: the
  // caller waits for the next one, which it shares with every caller that came meanwhile.
  Result<std::string> Current();

  // Checks sent so far.
  std::uint64_t Sent() const;

 private:
  std::function<Result<std::string>()> ask_;
  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  std::uint64_t sent_ = 0;  // the number of the latest check sent
  std::uint64_t done_ = 0;  // the number of the latest check answered
  bool asking_ = false;
  Result<std::string> last_ = std::unexpected(Error("no snapshot read yet"));
};

}  // namespace quillon::cache
