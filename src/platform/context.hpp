// Request-scoped cancellation, deadlines and values, shared by value.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace quillon {

inline const Error ErrCanceled{"context canceled"};
inline const Error ErrDeadlineExceeded{"context deadline exceeded"};

// A value key compares by address, so two keys with one name never collide.
struct ContextKey {
  std::string_view name;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline, no values.
  Context();

  // ErrCanceled or ErrDeadlineExceeded once done, none while live.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or `until` passes; true when done.
  bool WaitUntil(Clock::time_point until) const;
  void Wait() const;

  // The value stored under `key` by this context or an ancestor, if it holds a T.
  template <class T>
  const T* Value(const ContextKey& key) const {
    const std::any* v = find(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }
  Context WithValue(const ContextKey& key, std::any value) const;

  struct CancelState;
  struct Node;

 private:
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend Context WithoutCancel(const Context&);
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const std::any* find(const ContextKey& key) const;
  std::shared_ptr<const Node> node_;
};

// The returned function cancels the child and everything derived from it; calling it twice is
// harmless. Cancelling a parent cancels its children.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Context::Clock::time_point deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      Context::Clock::duration timeout);
// Keeps the parent's values but none of its cancellation or deadline.
Context WithoutCancel(const Context& parent);

}  // namespace quillon
