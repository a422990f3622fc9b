#include "platform/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quillon {

// One per cancellable scope. Deadlines are inherited at creation, so only explicit
// cancellation needs to travel down to children.
struct Context::CancelState {
  std::optional<Clock::time_point> deadline;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<Error> err;
  std::vector<std::weak_ptr<CancelState>> children;

  std::optional<Error> Err() const {
    std::lock_guard lock(mu);
    if (err) return err;
    if (deadline && Clock::now() >= *deadline) return ErrDeadlineExceeded;
    return std::nullopt;
  }

  // A scope whose deadline has passed is already over: a later cancel keeps the reason
  // ErrDeadlineExceeded, for it and for its children.
  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<CancelState>> kids;
    Error reason = why;
    {
      std::lock_guard lock(mu);
      if (err) return;
      if (deadline && Clock::now() >= *deadline) reason = ErrDeadlineExceeded;
      err = reason;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids)
      if (auto kid = weak.lock()) kid->Cancel(reason);
  }

  // Registers a child; a child of an already cancelled scope starts cancelled.
  void Adopt(const std::shared_ptr<CancelState>& kid) {
    std::optional<Error> already;
    {
      std::lock_guard lock(mu);
      if (err) {
        already = err;
      } else {
        std::erase_if(children, [](const auto& w) { return w.expired(); });
        children.push_back(kid);
      }
    }
    if (already) kid->Cancel(*already);
  }
};

struct Context::Node {
  std::shared_ptr<const Node> parent;   // for values
  std::shared_ptr<CancelState> cancel;  // nearest cancellable scope, may be null
  const ContextKey* key = nullptr;
  std::any value;
};

Context::Context() : node_(std::make_shared<const Node>()) {}

std::optional<Error> Context::Err() const {
  return node_->cancel ? node_->cancel->Err() : std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return node_->cancel ? node_->cancel->deadline : std::nullopt;
}

bool Context::WaitUntil(Clock::time_point until) const {
  const auto& state = node_->cancel;
  if (!state) {
    std::this_thread::sleep_until(until);
    return false;
  }
  if (state->deadline) until = std::min(until, *state->deadline);
  std::unique_lock lock(state->mu);
  state->cv.wait_until(lock, until, [&] { return state->err.has_value(); });
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  while (!WaitUntil(Clock::now() + std::chrono::hours(24))) {
  }
}

const std::any* Context::find(const ContextKey& key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get())
    if (n->key == &key) return &n->value;
  return nullptr;
}

Context Context::WithValue(const ContextKey& key, std::any value) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->cancel = node_->cancel;
  node->key = &key;
  node->value = std::move(value);
  return Context(std::move(node));
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Context::Clock::time_point deadline) {
  auto state = std::make_shared<Context::CancelState>();
  const auto& up = parent.node_->cancel;
  state->deadline = deadline;
  if (up && up->deadline) state->deadline = std::min(*up->deadline, deadline);
  if (up) up->Adopt(state);
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->cancel = state;
  std::weak_ptr<Context::CancelState> weak = state;
  return {Context(std::move(node)), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled);
          }};
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::CancelState>();
  const auto& up = parent.node_->cancel;
  if (up) {
    state->deadline = up->deadline;
    up->Adopt(state);
  }
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->cancel = state;
  std::weak_ptr<Context::CancelState> weak = state;
  return {Context(std::move(node)), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled);
          }};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  return Context(std::move(node));
}

}  // namespace quillon
