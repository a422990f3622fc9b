// IP address texts in one spelling, so that an address from the socket, the configuration or a
// forwarding header compares equal to itself however it was written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillon::ip {

// The address `text` names, spelt as inet_ntop spells it ("2001:db8::1"); an IPv4-mapped IPv6
// address comes back as its IPv4 form. None unless `text` is a bare address: no brackets, no
// port, no zone, no white space.
std::optional<std::string> Canonical(std::string_view text);

}  // namespace quillon::ip
