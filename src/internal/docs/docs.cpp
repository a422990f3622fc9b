#include "internal/docs/docs.hpp"

#include <cstddef>
#include <string>

#include "pkg/logs/logs.hpp"

namespace quillon::docs {

// Defined in the sources that the build generates from openapi.yaml and swagger.html.
namespace embedded {
extern const unsigned char spec[];
extern const std::size_t specSize;
extern const unsigned char swaggerUI[];
extern const std::size_t swaggerUISize;
}  // namespace embedded

std::string_view Spec() {
  return {reinterpret_cast<const char*>(embedded::spec), embedded::specSize};
}

std::string_view SwaggerUI() {
  return {reinterpret_cast<const char*>(embedded::swaggerUI), embedded::swaggerUISize};
}

http::Handler serve(std::string_view contentType, std::string_view content) {
  return [type = std::string(contentType), content, length = std::to_string(content.size())](
             http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", type);
    w.Header().Set("Cache-Control", "no-cache");
    // Known up front: the answer goes out in one piece, and HEAD tells the size too.
    w.Header().Set("Content-Length", length);
    w.WriteHeader(200);
    (void)w.Write(content);  // a client that went away is no failure of ours
  };
}

void NewDocsModule(http::Router& publicRouter) {
  logs::RouteLog(publicRouter, "GET /swagger", serve("text/html; charset=utf-8", SwaggerUI()));
  logs::RouteLog(publicRouter, std::string("GET ") + std::string(kSpecPath),
                 serve("application/yaml", Spec()));
}

}  // namespace quillon::docs
