#include "platform/http/client_address.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/ascii.hpp"
#include "platform/ip.hpp"

namespace quillon::http {
namespace {

bool isTrusted(std::span<const std::string> trusted, std::string_view addr) {
  return std::find(trusted.begin(), trusted.end(), addr) != trusted.end();
}

// One X-Forwarded-For entry: a bare address, or one with a port as some proxies write it
// ("192.0.2.1:5000", "[2001:db8::1]:5000").
std::optional<std::string> forwardedAddress(std::string_view entry) {
  entry = ascii::TrimOws(entry);
  if (entry.starts_with('[')) {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    return ip::Canonical(entry.substr(1, close - 1));
  }
  // One colon is a port after an IPv4 address; more make an IPv6 address.
  if (std::count(entry.begin(), entry.end(), ':') == 1) entry = entry.substr(0, entry.find(':'));
  return ip::Canonical(entry);
}

// The entries of every X-Forwarded-For field, in the order they were written.
std::vector<std::string_view> forwardedEntries(const std::vector<std::string>& fields) {
  std::vector<std::string_view> out;
  for (std::string_view field : fields) {
    for (;;) {
      const std::size_t comma = field.find(',');
      out.push_back(field.substr(0, comma));
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

std::string_view PeerHost(std::string_view remote_addr) {
  if (remote_addr.starts_with('[')) {
    const std::size_t close = remote_addr.find(']');
    if (close != std::string_view::npos) return remote_addr.substr(1, close - 1);
    return remote_addr;
  }
  const std::size_t colon = remote_addr.rfind(':');
  if (colon == std::string_view::npos || remote_addr.find(':') != colon) return remote_addr;
  return remote_addr.substr(0, colon);
}

std::string ClientAddress(const Request& r, std::span<const std::string> trusted_proxies) {
  const std::string_view host = PeerHost(r.RemoteAddr);
  const std::string peer = ip::Canonical(host).value_or(std::string(host));
  if (!isTrusted(trusted_proxies, peer)) return peer;
  const std::vector<std::string> fields = r.Header.Values("X-Forwarded-For");
  const std::vector<std::string_view> entries = forwardedEntries(fields);
  std::string client = peer;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::optional<std::string> addr = forwardedAddress(*it);
    if (!addr) return peer;
    client = std::move(*addr);
    if (!isTrusted(trusted_proxies, client)) break;
  }
  return client;
}

}  // namespace quillon::http
