// Route registration that prints one console line per route.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/response.hpp"
#include "platform/http/router.hpp"

namespace quillon::logs {

// Registers `handler` under `pattern` on `router` (the router's rules and errors apply), then
// prints the method badge, a space and the path in blue to standard output.
void RouteLog(http::Router& router, std::string_view pattern, http::Handler handler);

// " GET    ": a space, the method padded to six, a space; coloured when colours are on.
std::string methodBadge(std::string_view method);

// Colours are on when standard output is a terminal, NO_COLOR is unset or empty and TERM is
// not "dumb". Detected once, at first use.
bool ColorsEnabled();

// Overrides the detection; nullopt detects again at the next use. For tests.
void ForceColors(std::optional<bool> on);

}  // namespace quillon::logs
