#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/middleware/auth.hpp"
#include "pkg/middleware/middleware.hpp"
#include "platform/ascii.hpp"

namespace quillon::middleware {
namespace {

// A host and the port it was written with, if any.
struct Authority {
  std::string host;  // lower case
  std::optional<std::uint16_t> port;
};

struct Origin {
  std::string scheme;  // lower case
  Authority authority;
};

std::optional<std::uint16_t> defaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// "host", "host:port", "[v6]:port"; no user information. An empty port reads as none, as URL
// parsers read it.
std::optional<Authority> readAuthority(const boost::urls::authority_view& a) {
  if (a.has_userinfo() || a.encoded_host().empty()) return std::nullopt;
  Authority out{ascii::Lower(a.host()), std::nullopt};
  const std::string_view port = a.port();
  if (!port.empty()) {
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    out.port = value;
  }
  return out;
}

// A serialised origin, "scheme://host[:port]", read with the slack the cross-origin layer
// allows (surrounding space, trailing slashes, any case). A path, query or fragment makes it
// something else.
std::optional<Origin> parseOrigin(std::string_view text) {
  const std::string normal = normalizeOrigin(text);
  auto uri = boost::urls::parse_uri(normal);
  if (!uri || !uri->has_authority() || !uri->encoded_path().empty() || uri->has_query() ||
      uri->has_fragment())
    return std::nullopt;
  auto authority = readAuthority(uri->authority());
  if (!authority) return std::nullopt;
  return Origin{ascii::Lower(uri->scheme()), std::move(*authority)};
}

std::optional<std::uint16_t> effectivePort(const Origin& o) {
  return o.authority.port ? o.authority.port : defaultPort(o.scheme);
}

bool sameOrigin(const Origin& a, const Origin& b) {
  return a.scheme == b.scheme && a.authority.host == b.authority.host &&
         effectivePort(a) == effectivePort(b);
}

// The service speaks plain HTTP, but a proxy in front of it may add TLS, so the browser's origin
// for this host may use either scheme. A Host without a port means the scheme's own port.
bool isOwnOrigin(const Origin& o, std::string_view host_header) {
  if (o.scheme != "http" && o.scheme != "https") return false;
  auto parsed = boost::urls::parse_authority(host_header);
  if (!parsed) return false;
  auto own = readAuthority(*parsed);
  if (!own || own->host != o.authority.host) return false;
  return effectivePort(o) == (own->port ? own->port : defaultPort(o.scheme));
}

}  // namespace

std::function<bool(const http::Request&)> KnownOrigins(std::string_view client_url) {
  return [client = parseOrigin(client_url)](const http::Request& r) {
    auto allowed = [&](std::string_view value) {
      auto origin = parseOrigin(value);
      if (!origin) return false;  // "null" and anything else that names no origin
      return (client && sameOrigin(*origin, *client)) || isOwnOrigin(*origin, r.Host);
    };
    for (const std::string& value : r.Header.Values("Origin"))
      if (!allowed(value)) return false;
    return true;
  };
}

Middleware RefuseForeignOrigins(std::string_view client_url) {
  return [known = KnownOrigins(client_url)](http::Handler next) -> http::Handler {
    return [known, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (!known(r)) return writeForbidden(w);
      next(w, r);
    };
  };
}

}  // namespace quillon::middleware
