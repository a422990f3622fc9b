// A media service for the modules that only ask media to remove files: it records each request
// and answers as the test tells it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/media/imedia_service.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace quillon::testing {

// Removals arrive on cleanup threads, so every read takes the lock; read once the tasks are idle.
class FakeMedia : public media::IMediaService {
 public:
  using Behaviour = std::function<Result<void>(const Context&, std::string_view)>;

  // Set before the service runs; the default removes everything.
  Behaviour behaviour = [](const Context&, std::string_view) -> Result<void> { return {}; };

  Result<void> Delete(const Context& ctx, std::string_view publicPath) override {
    Behaviour act;
    {
      std::lock_guard lock(mu_);
      paths_.emplace_back(publicPath);
      ctx_ = ctx;
      err_at_call_ = ctx.Err();
      called_at_ = Context::Clock::now();
      act = behaviour;
    }
    return act(ctx, publicPath);  // outside the lock: a behaviour may throw or wait
  }

  // Every path asked for, in order.
  std::vector<std::string> Paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }
  // The context of the last call, as it is now (its cancellation may have come since).
  std::optional<Context> LastContext() const {
    std::lock_guard lock(mu_);
    return ctx_;
  }
  // The context's error at the moment of the last call.
  std::optional<Error> ErrAtCall() const {
    std::lock_guard lock(mu_);
    return err_at_call_;
  }
  Context::Clock::time_point CalledAt() const {
    std::lock_guard lock(mu_);
    return called_at_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  std::optional<Context> ctx_;
  std::optional<Error> err_at_call_;
  Context::Clock::time_point called_at_{};
};

}  // namespace quillon::testing
