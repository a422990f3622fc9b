// Work that outlives the request that started it, with one owner that joins it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/context.hpp"

namespace quillon {

// Each task runs on a thread of its own. The owner outlives every task: its destructor waits
// for the running ones, so whatever a task uses must be declared before the owner (the assembly
// holds it as its last member).
class BackgroundTasks {
 public:
  using Clock = Context::Clock;

  struct Task {
    // Gets a context with the starter's values but not its cancellation, expiring after the
    // task's limit and released as soon as Run returns.
    std::function<void(const Context&)> Run = {};
    // An exception Run lets out is caught and logged as this text, ": " and its description.
    std::string PanicLog = {};
    // Called with the reason when no thread could be had; Run never runs then.
    std::function<void(std::string_view why)> Refused = {};
  };

  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  // Waits for every running task, however long its limit lets it run, and joins the threads.
  ~BackgroundTasks();

  // Never blocks on the task; a refused task counts as started and at once finished.
  void Start(const Context& parent, Clock::duration limit, Task task);

  // Every task Start was called for, refused ones included.
  std::size_t StartedCount() const;
  // True once no task runs; false when `deadline` passed first.
  bool WaitIdle(Clock::time_point deadline) const;
  bool WaitIdle(std::chrono::milliseconds timeout) const {
    return WaitIdle(Clock::now() + timeout);
  }

 private:
  using Threads = std::list<std::thread>;
  void finish(Threads::iterator slot);

  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  std::size_t started_ = 0;
  Threads running_;   // one slot per task not yet finished
  Threads finished_;  // threads whose task is over, joined by the next Start or the destructor
};

}  // namespace quillon
