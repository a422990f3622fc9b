/*
 * Compares each request's Origin with one configured origin, both normalised the same way, and
 * adds the cross-origin headers only on a match. A mismatch is not refused here: the request still
 * reaches `next`, and the browser, finding no allow header, withholds the response from the
 * calling page. Only an OPTIONS request from the allowed origin is answered without `next`.
 */
#include <fmt/format.h>

#include <string>
#include <utility>

#include "pkg/middleware/middleware.hpp"
#include "platform/ascii.hpp"
#include "platform/log.hpp"

namespace quillon::middleware {
namespace {

// Says once, at start-up, why a configured origin can never match; the middleware is built
// all the same.
void warnAboutOrigin(std::string_view client_url, const std::string& allowed) {
  // The empty value and "*" also lack "://", so both must be tested before the scheme check.
  if (allowed.empty()) {
    log::Print("⚠️  CORS: CLIENT_URL is empty — no cross-origin request will be allowed");
  } else if (allowed == "*") {
    log::Print(
        "⚠️  CORS: CLIENT_URL is \"*\" — a wildcard origin is not usable here, browsers "
        "reject "
        "it whenever credentials are allowed");
  } else if (allowed.find("://") == std::string::npos) {
    log::Printf(
        "⚠️  CORS: CLIENT_URL {:?} has no scheme — an Origin header always carries one, so "
        "nothing will match it (did you mean \"http://{}\"?)",
        client_url, allowed);
  }
}

}  // namespace

std::string normalizeOrigin(std::string_view v) {
  // Space goes before slashes: in "App/ " the slash is not last until the space is gone. The
  // result is "app".
  return ascii::Lower(ascii::TrimRight(ascii::Trim(v, ascii::kSpace), "/"));
}

Middleware CORS(std::string_view client_url) {
  std::string allowed = normalizeOrigin(client_url);
  warnAboutOrigin(client_url, allowed);
  return [allowed](http::Handler next) -> http::Handler {
    return [allowed, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::string origin = r.Header.Get("Origin");
      // Answers differ by Origin, so caches must key on it whatever the origin was.
      w.Header().Add("Vary", "Origin");
      // An Origin of "/" normalises to nothing, so without the test on `allowed` it would match an
      // empty client URL.
      if (!allowed.empty() && !origin.empty() && normalizeOrigin(origin) == allowed) {
        // Sends the origin back as received, not normalised, because browsers compare this value
        // exactly with their own.
        w.Header().Set("Access-Control-Allow-Origin", origin);
        w.Header().Set("Access-Control-Allow-Credentials", "true");
        if (r.Method == "OPTIONS") {
          w.Header().Set("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,PATCH,HEAD,OPTIONS");
          w.Header().Set("Access-Control-Allow-Headers",
                         "authorization,content-type,content-length");
          w.Header().Set("Access-Control-Max-Age", "86400");
          w.WriteHeader(204);
          return;
        }
      }
      next(w, r);
    };
  };
}

}  // namespace quillon::middleware
