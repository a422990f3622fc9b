#include "platform/http/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/log.hpp"

namespace quillon::http {
namespace {

void runTask(std::move_only_function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log::Printf("http: worker task failed: {}", e.what());
  } catch (...) {
    log::Print("http: worker task failed");
  }
  task = nullptr;  // release what it holds outside the lock
}

}  // namespace

WorkerPool::WorkerPool(std::size_t core, std::size_t max, std::chrono::milliseconds idle,
                       std::chrono::microseconds stall, std::chrono::microseconds backlog)
    : max_(std::max<std::size_t>(max, 1)),
      core_(std::min(core, max_)),
      idle_timeout_(idle),
      stall_(stall),
      backlog_(backlog) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;  // from here on no worker leaves workers_ on its own
    for (Worker* w : idle_) {
      w->idle = false;
      w->wake.release();
    }
    idle_.clear();
  }
  queued_.notify_all();
  if (supervisor_.joinable()) supervisor_.join();
  for (auto& w : workers_) w.thread.join();
  for (auto& t : finished_) t.join();
}

void WorkerPool::Submit(std::move_only_function<void()> task) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->idle = false;
    w->task = std::move(task);
    w->handed.store(true, std::memory_order_release);
    lock.unlock();
    w->wake.release();
    return;
  }
  if (workers_.size() < core_ && startWorker(task)) return;
  if (workers_.empty())
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "http: cannot start a worker thread");
  queue_.push_back({std::move(task), Clock::now()});
  if (!supervisor_.joinable()) {
    try {
      supervisor_ = std::thread(&WorkerPool::supervise, this);
    } catch (const std::system_error&) {
      // The busy workers still get to it; only growth is lost.
    }
  }
  if (queue_.size() == 1) queued_.notify_one();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

// Under mu_. On failure `task` is left with the caller.
bool WorkerPool::startWorker(std::move_only_function<void()>& task) {
  auto it = workers_.emplace(workers_.end());
  it->pos = it;
  it->task = std::move(task);
  try {
    it->thread = std::thread(&WorkerPool::work, this, &*it);
    return true;
  } catch (const std::system_error&) {
    task = std::move(it->task);
    workers_.erase(it);
    return false;
  }
}

void WorkerPool::work(Worker* self) {
  std::move_only_function<void()> task = std::move(self->task);
  for (;;) {
    const bool ran = static_cast<bool>(task);
    if (ran) runTask(task);
    std::unique_lock lock(mu_);
    if (ran) last_done_ = Clock::now();
    if (!queue_.empty()) {
      task = std::move(queue_.front().task);
      queue_.pop_front();
      continue;
    }
    if (stop_) return;
    self->idle = true;
    idle_.push_back(self);
    lock.unlock();
    // Under load the next task comes within microseconds: waiting awake for it a little saves
    // the sleep and the wake-up, which cost more than the task.
    // Only one stays awake at a time: more burn the cores the I/O threads need (measured).
    bool woken = false;
    if (spinning_.fetch_add(1, std::memory_order_relaxed) == 0) {
      const auto spin_until = Clock::now() + kSpin;
      while (!(woken = self->handed.load(std::memory_order_acquire))) {
        for (int i = 0; i < 64; ++i) __builtin_ia32_pause();
        if (Clock::now() >= spin_until) break;
      }
    }
    spinning_.fetch_sub(1, std::memory_order_relaxed);
    if (woken) self->wake.acquire();  // released already: no sleep
    while (!woken && !self->wake.try_acquire_for(idle_timeout_)) {
      lock.lock();
      if (!self->idle) {
        // Handed a task just as the wait ran out; its wake-up is on the way.
        lock.unlock();
        self->wake.acquire();
        break;
      }
      if (!stop_ && workers_.size() > core_) {
        std::erase(idle_, self);
        finished_.push_back(std::move(self->thread));
        workers_.erase(self->pos);
        queued_.notify_one();  // the supervisor joins the thread
        return;
      }
      lock.unlock();
    }
    self->handed.store(false, std::memory_order_relaxed);
    task = std::move(self->task);
  }
}

// Watches the queue for tasks that the workers will not get to soon.
void WorkerPool::supervise() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!finished_.empty()) {
      std::vector<std::thread> done;
      done.swap(finished_);
      lock.unlock();
      for (auto& t : done) t.join();
      lock.lock();
      continue;
    }
    if (queue_.empty() || workers_.size() >= max_) {
      // At the ceiling the queue waits for the busy workers; a worker leaving wakes us.
      queued_.wait(lock);
      continue;
    }
    const Clock::time_point since = queue_.front().since;
    const Clock::time_point due = std::min(std::max(since, last_done_) + stall_, since + backlog_);
    if (Clock::now() < due) {
      queued_.wait_until(lock, due);
      continue;
    }
    std::move_only_function<void()> task = std::move(queue_.front().task);
    queue_.pop_front();
    if (!startWorker(task)) {
      queue_.push_front({std::move(task), Clock::now()});
      queued_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
}

}  // namespace quillon::http
