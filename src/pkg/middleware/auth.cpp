/*
 * Guards a handler in two steps: the bearer token must parse and be an access token, then its
 * roles must satisfy the route's list. The first failure writes its answer and returns without
 * calling `next`. On success the handler gets a request derived from the original, with the user's
 * id added to its context.
 */
#include "pkg/middleware/auth.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/jwt/jwt.hpp"

namespace quillon::middleware {
namespace {

constexpr std::string_view kBearer = "Bearer ";

}  // namespace

bool hasRequiredRights(const enums::Roles& userRights, const std::vector<enums::Role>& required) {
  if (required.empty()) return true;
  // A token without a role list passes only where no role is asked for. This test must also come
  // before the dereference below.
  if (!userRights) return false;
  return std::ranges::any_of(required, [&](const enums::Role& role) {
    return std::ranges::find(*userRights, role) != userRights->end();
  });
}

void writeUnauthed(http::ResponseWriter& w) { http::WriteError(w, "Unauthorized", 401); }

void writeForbidden(http::ResponseWriter& w) { http::WriteError(w, "Forbidden", 403); }

http::Handler IsAuthed(http::Handler next, const config::Config& config,
                       std::vector<enums::Role> rights) {
  return [next = std::move(next), config = &config, rights = std::move(rights)](
             http::ResponseWriter& w, http::Request& r) {
    const std::string header = r.Header.Get("Authorization");
    // Exactly "Bearer " and the token as sent after it: "bearer x" or "Bearer  x" are refused.
    if (!header.starts_with(kBearer)) return writeUnauthed(w);
    const auto data =
        jwt::NewJWT(config->Auth.Secret).Parse(std::string_view(header).substr(kBearer.size()));
    // A correctly signed refresh token parses too; without the type test it would be accepted here
    // as an access token.
    if (!data || data->Type != "access") return writeUnauthed(w);
    if (!hasRequiredRights(data->Rights, rights)) return writeForbidden(w);
    http::Request authed = r.WithContext(r.Ctx.WithValue(ContextIdKey, std::uint64_t{data->Id}));
    next(w, authed);
  };
}

Middleware RequireRoles(const config::Config& config, std::vector<enums::Role> rights) {
  return [config = &config, rights = std::move(rights)](http::Handler next) {
    // `rights` is copied, not moved, because one middleware can wrap several routes and each guard
    // needs the full list.
    return IsAuthed(std::move(next), *config, rights);
  };
}

}  // namespace quillon::middleware
