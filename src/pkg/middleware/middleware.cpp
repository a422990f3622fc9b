#include "pkg/middleware/middleware.hpp"

#include <utility>

namespace quillon::middleware {

Middleware Chain(std::vector<Middleware> middlewares) {
  return [middlewares = std::move(middlewares)](http::Handler final_handler) {
    // Wrapping from the last one out leaves the first listed outermost.
    for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it)
      final_handler = (*it)(std::move(final_handler));
    return final_handler;
  };
}

}  // namespace quillon::middleware
