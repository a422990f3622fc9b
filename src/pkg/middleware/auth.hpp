// The access guard: a route's handler runs only for a valid access token with a required role.
#pragma once

#include <cstdint>
#include <vector>

#include "config/config.hpp"
#include "pkg/enums/enums.hpp"
#include "pkg/middleware/middleware.hpp"
#include "platform/context.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace quillon::middleware {

// Under this key the guard hands the signed-in user's id (std::uint64_t) to the handler:
//   const std::uint64_t* id = r.Ctx.Value<std::uint64_t>(middleware::ContextIdKey);
// Keys compare by address, so no other key, whatever its name, can read or shadow it.
inline const ContextKey ContextIdKey{"ContextIdKey"};

// Wraps `next`: 401 without a valid "Bearer " access token, 403 when the token holds none of
// `rights` (an empty list admits any signed-in user). The secret is read from `config` on every
// request, so `config` must outlive the handler. A refused request's body is never read.
http::Handler IsAuthed(http::Handler next, const config::Config& config,
                       std::vector<enums::Role> rights);

// The guard as a middleware, for a module whose protected routes all ask for the same roles:
//   const Middleware admin = RequireRoles(conf, {enums::RoleAdmin});
//   logs::RouteLog(router, "POST /things", admin(std::bind_front(&Handler::Create, this)));
// Each route it wraps gets its own guard; `config` must outlive them, as for IsAuthed.
Middleware RequireRoles(const config::Config& config, std::vector<enums::Role> rights);

// True when `required` is empty or `userRights` holds at least one of its roles (exact text).
bool hasRequiredRights(const enums::Roles& userRights, const std::vector<enums::Role>& required);

// 401 "Unauthorized" and 403 "Forbidden" as plain-text errors.
void writeUnauthed(http::ResponseWriter& w);
void writeForbidden(http::ResponseWriter& w);

}  // namespace quillon::middleware
