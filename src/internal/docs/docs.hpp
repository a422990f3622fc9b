// The API documentation pages: the OpenAPI document and the browser page that renders it, both
// compiled into the program and served from memory.
#pragma once

#include <string_view>

#include "platform/http/response.hpp"
#include "platform/http/router.hpp"

namespace quillon::docs {

// Where the page loads the document from; the page's own text names the same path.
inline constexpr std::string_view kSpecPath = "/swagger/openapi.yaml";

// The built-in texts, fixed at build time.
std::string_view Spec();       // the OpenAPI document, YAML
std::string_view SwaggerUI();  // the browser page, HTML

// Registers "GET /swagger" and "GET /swagger/openapi.yaml" on the root router.
void NewDocsModule(http::Router& publicRouter);

// A handler that answers every request with `content` (status 200, the given Content-Type,
// Cache-Control "no-cache"). `content` must outlive the handler; it is never copied.
http::Handler serve(std::string_view contentType, std::string_view content);

}  // namespace quillon::docs
