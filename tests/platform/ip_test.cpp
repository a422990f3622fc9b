/*
 * Checks that ip::Canonical turns each accepted spelling of an address into one fixed text and
 * gives nullopt for ports, brackets, zone suffixes, spaces and other forms.
 */
#include "platform/ip.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quillon {
namespace {

using namespace std::string_literals;

TEST(IpCanonical, OneSpellingPerAddressAndNothingElse) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},  // how a dual-stack socket reports an IPv4 peer
      {"::1", "::1"},
      {"192.0.2.1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {" 192.0.2.1", std::nullopt},
      {"192.0.2", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"192.0.2.1\0.9"s, std::nullopt},
      {"", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ip::Canonical(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillon
