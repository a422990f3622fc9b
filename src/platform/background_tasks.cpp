#include "platform/background_tasks.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "platform/log.hpp"

namespace quillon {
namespace {

// A log line is not worth a task, let alone the process.
void logPanic(const std::string& label, std::string_view what) noexcept {
  try {
    log::Printf("{}: {}", label, what);
  } catch (...) {
  }
}

void joinAll(std::list<std::thread>& threads) {
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace

BackgroundTasks::~BackgroundTasks() {
  Threads done;
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_.empty(); });
    done.swap(finished_);
  }
  joinAll(done);
}

void BackgroundTasks::Start(const Context& parent, Clock::duration limit, Task task) {
  auto timed = WithTimeout(WithoutCancel(parent), limit);
  Context ctx = std::move(timed.first);
  std::function<void()> release = std::move(timed.second);
  auto refused = std::move(task.Refused);
  Threads done;
  Threads::iterator slot;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
    ++started_;
    slot = running_.emplace(running_.end());
  }
  joinAll(done);  // tasks already over: their threads end at once
  try {
    // Held until the thread is in its slot, so the task cannot finish before it is placed.
    std::lock_guard lock(mu_);
    *slot = std::thread([this, slot, ctx = std::move(ctx), release, run = std::move(task.Run),
                         panic = std::move(task.PanicLog)] {
      try {
        run(ctx);
      } catch (const std::exception& e) {
        logPanic(panic, e.what());
      } catch (...) {
        logPanic(panic, "unknown exception");
      }
      release();
      finish(slot);
    });
  } catch (const std::system_error& e) {
    release();
    if (refused) {
      try {
        refused(e.what());
      } catch (...) {  // the caller's report of a refusal must not fail the request
      }
    }
    std::lock_guard lock(mu_);
    running_.erase(slot);
    idle_.notify_all();
  }
}

void BackgroundTasks::finish(Threads::iterator slot) {
  // The thread touches the owner no more after this; the destructor still joins it.
  std::lock_guard lock(mu_);
  finished_.splice(finished_.end(), running_, slot);
  idle_.notify_all();
}

std::size_t BackgroundTasks::StartedCount() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool BackgroundTasks::WaitIdle(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return running_.empty(); });
}

}  // namespace quillon
