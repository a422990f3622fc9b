#include "pkg/cache/checker.hpp"

#include <exception>

namespace quillon::cache {

Result<std::string> Checker::Current() {
  std::unique_lock lock(mu_);
  const std::uint64_t want = sent_ + 1;
  while (done_ < want) {
    if (asking_) {
      done_cv_.wait(lock);
      continue;
    }
    asking_ = true;
    const std::uint64_t mine = ++sent_;
    lock.unlock();
    Result<std::string> got = std::unexpected(Error("snapshot check failed"));
    try {
      got = ask_();
    } catch (const std::exception& e) {
      got = std::unexpected(Error(e.what()));
    }
    lock.lock();
    last_ = std::move(got);
    done_ = mine;
    asking_ = false;
    done_cv_.notify_all();
  }
  return last_;
}

std::uint64_t Checker::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

}  // namespace quillon::cache
