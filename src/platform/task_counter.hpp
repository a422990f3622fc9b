// Counts background tasks that were started and those still running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quillon {

// Shared with every task it counts, so it outlives whoever started them; only tests wait on it.
class TaskCounter {
 public:
  void Started();
  void Finished();
  std::size_t StartedCount() const;
  // True once no task runs; false when `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  std::size_t started_ = 0;
  std::size_t running_ = 0;
};

}  // namespace quillon
