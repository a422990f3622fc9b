/*
 * Times the next handler on the steady clock, so wall-clock changes cannot distort the duration,
 * and logs one line after it returns.
 */
#include <chrono>

#include "pkg/middleware/middleware.hpp"
#include "platform/duration.hpp"
#include "platform/log.hpp"

namespace quillon::middleware {

http::Handler Logging(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    WrapperWriter wrapped(w);
    next(wrapped, r);
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    // A handler that never calls WriteHeader is logged as 200, the wrapper's initial status.
    log::Printf("{} {} {} {}", wrapped.StatusCode, r.Method, r.Path, FormatDuration(elapsed));
  };
}

}  // namespace quillon::middleware
