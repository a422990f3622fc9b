// Threads for blocking handler code: grows whenever every worker is stuck, up to a ceiling, and
// shrinks when idle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace quillon::http {

class WorkerPool {
 public:
  // Up to `core` threads start as soon as there is work for them and then stay. Beyond them, a
  // waiting task gets a thread of its own once no task has finished for `stall` (every worker is
  // stuck in something slow) or once it has waited `backlog` (a few slow tasks hold back a long
  // queue). Those threads leave after `idle` without work. Busy workers alone, however many
  // tasks wait, start nothing: more threads would not make a busy machine faster. No more than
  // `max` threads ever run; tasks beyond them wait in the queue for the next free worker, so a
  // flood of slow tasks costs queue entries rather than stacks.
  WorkerPool(std::size_t core, std::size_t max, std::chrono::milliseconds idle,
             std::chrono::microseconds stall = std::chrono::milliseconds(1),
             std::chrono::microseconds backlog = std::chrono::milliseconds(25));
  // Runs what is queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Throws std::system_error when no thread exists and none can be started.
  void Submit(std::move_only_function<void()> task);

  // Live threads, for tests and diagnostics.
  std::size_t Threads() const;

 private:
  using Clock = std::chrono::steady_clock;
  // How long an idle worker stays awake for the next task before it sleeps.
  static constexpr std::chrono::microseconds kSpin{50};
  struct Worker {
    std::thread thread;
    std::binary_semaphore wake{0};
    std::atomic<bool> handed{false};       // a task is in `task`; lets an awake worker skip `wake`
    std::move_only_function<void()> task;  // handed over with `wake`
    bool idle = false;                     // in idle_
    std::list<Worker>::iterator pos;
  };
  struct Queued {
    std::move_only_function<void()> task;
    Clock::time_point since;
  };

  bool startWorker(std::move_only_function<void()>& task);
  void work(Worker* self);
  void supervise();

  const std::size_t max_;
  const std::size_t core_;
  const std::chrono::milliseconds idle_timeout_;
  const std::chrono::microseconds stall_;
  const std::chrono::microseconds backlog_;
  std::atomic<unsigned> spinning_{0};
  mutable std::mutex mu_;
  std::condition_variable queued_;  // wakes the supervisor
  std::list<Worker> workers_;
  std::vector<Worker*> idle_;  // most recently idle last: its caches are the warmest
  std::deque<Queued> queue_;
  std::vector<std::thread> finished_;  // threads that left and still need a join
  std::thread supervisor_;
  Clock::time_point last_done_;  // when a task last finished
  bool stop_ = false;
};

}  // namespace quillon::http
