// The address a request comes from, for limits that count per client.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"

namespace quillon::http {

// The host part of a peer address: "192.0.2.1:5000" gives "192.0.2.1", "[::1]:5000" gives
// "::1". A text without a port comes back whole.
std::string_view PeerHost(std::string_view remote_addr);

// The client's IP address. Without trusted proxies, or when the peer is none of them, that is
// the peer: X-Forwarded-For is anyone's to write. When the peer is a trusted proxy, the
// X-Forwarded-For entries are read from the right, skipping trusted proxies, and the first other
// entry is the client: each proxy appends the address it was reached from, so entries to the
// left of that one are whatever the client chose to send. An entry that is not an IP address
// gives the peer; a chain of nothing but trusted proxies gives its left-most entry.
// `trusted_proxies` holds addresses in ip::Canonical's spelling.
std::string ClientAddress(const Request& r, std::span<const std::string> trusted_proxies);

}  // namespace quillon::http
