#include "platform/ip.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace quillon::ip {

std::optional<std::string> Canonical(std::string_view text) {
  // inet_pton wants a NUL-terminated text and stops at none of its own, so a NUL inside is
  // refused here rather than cutting the address short.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string z(text);
  std::array<char, INET6_ADDRSTRLEN> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, z.c_str(), &v4) == 1)
    return std::string(inet_ntop(AF_INET, &v4, out.data(), out.size()));
  in6_addr v6{};
  if (inet_pton(AF_INET6, z.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return std::string(inet_ntop(AF_INET, &v4, out.data(), out.size()));
  }
  return std::string(inet_ntop(AF_INET6, &v6, out.data(), out.size()));
}

}  // namespace quillon::ip
