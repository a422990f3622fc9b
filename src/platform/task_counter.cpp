/*
 * Counts task starts and finishes under one mutex, so waiters can block until none runs.
 */
#include "platform/task_counter.hpp"

namespace quillon {

void TaskCounter::Started() {
  std::lock_guard lock(mu_);
  ++started_;
  ++running_;
}

void TaskCounter::Finished() {
  {
    std::lock_guard lock(mu_);
    // Needs an earlier Started, since the unsigned count would wrap below zero.
    --running_;
  }
  idle_.notify_all();
}

std::size_t TaskCounter::StartedCount() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool TaskCounter::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is checked first, so an idle counter returns at once.
  return idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

}  // namespace quillon
