// Errors as cheap values: a message, an identity and an optional cause.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillon {

// Copies share one node, so identity survives copying; wrapping adds a node.
class Error {
 public:
  explicit Error(std::string message)
      : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

  const std::string& Message() const { return node_->message; }

  // The wrapped error one level down, or none.
  std::optional<Error> Cause() const {
    if (node_->cause == nullptr) return std::nullopt;
    return Error(node_->cause);
  }

  // "context: cause".
  friend Error Wrap(const Error& cause, std::string_view context) {
    return Error(std::make_shared<const Node>(
        Node{std::string(context) + ": " + cause.Message(), cause.node_}));
  }
  // A new error with its own full text whose chain still holds `cause`.
  friend Error WrapAs(const Error& cause, std::string message) {
    return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_}));
  }
  // Walks the chain by identity; the text never decides.
  friend bool Is(const Error& err, const Error& target) {
    for (const Node* n = err.node_.get(); n != nullptr; n = n->cause.get())
      if (n == target.node_.get()) return true;
    return false;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// One spelling for each way a failure leaves a function:
//   return Fail("media: bucket name is empty");      a new error, from its message
//   return std::unexpected(found.error());           an error from below, passed up unchanged
//   return std::unexpected(Wrap(found.error(), ...)); the same with what was being done
// Not `std::unexpected(Error{...})`: Fail says it in one word and reads the same everywhere.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace quillon
