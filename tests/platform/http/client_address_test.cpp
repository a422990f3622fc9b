/*
 * Checks how the client's address is found. PeerHost strips the port from the peer's address;
 * ClientAddress starts from that peer and consults X-Forwarded-For when the peer is on the trusted
 * list.
 */
#include "platform/http/client_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillon::http {
namespace {

// A bare "2001:db8::1" must stay whole: its last colon belongs to the address, and an IPv6 address
// carries a port just when it is in brackets.
TEST(PeerHost, DropsThePort) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c :
       {Case{"192.0.2.1:5000", "192.0.2.1"}, Case{"[2001:db8::1]:5000", "2001:db8::1"},
        Case{"192.0.2.1", "192.0.2.1"}, Case{"2001:db8::1", "2001:db8::1"}, Case{"", ""}})
    EXPECT_EQ(PeerHost(c.in), c.want) << c.in;
}

TEST(ClientAddress, BelievesForwardingOnlyFromTrustedProxies) {
  const std::vector<std::string> trusted = {"10.0.0.1", "10.0.0.2", "2001:db8::a"};
  struct Case {
    std::string_view name, peer;
    std::vector<std::string> forwarded;  // one X-Forwarded-For field each
    std::string want;
  };
  const Case cases[] = {
      {"NoHeader", "192.0.2.1:5000", {}, "192.0.2.1"},
      {"UntrustedPeerIsTheClient", "192.0.2.1:5000", {"198.51.100.7"}, "192.0.2.1"},
      {"TrustedPeerWithoutHeader", "10.0.0.1:5000", {}, "10.0.0.1"},
      {"TrustedPeer", "10.0.0.1:5000", {"198.51.100.7"}, "198.51.100.7"},
      // Entries left of the proxy's own are the client's to write.
      {"SpoofedLeftEntryIgnored", "10.0.0.1:5000", {"203.0.113.9, 198.51.100.7"}, "198.51.100.7"},
      {"ChainOfTrustedProxies",
       "10.0.0.1:5000",
       {"203.0.113.9, 198.51.100.7, 10.0.0.2"},
       "198.51.100.7"},
      {"FieldsReadInOrder",
       "10.0.0.1:5000",
       {"203.0.113.9", "198.51.100.7,10.0.0.2"},
       "198.51.100.7"},
      {"OnlyTrustedEntries", "10.0.0.1:5000", {"10.0.0.2, 10.0.0.1"}, "10.0.0.2"},
      {"EntryWithPort", "10.0.0.1:5000", {"198.51.100.7:41000"}, "198.51.100.7"},
      {"BracketedIpv6WithPort", "10.0.0.1:5000", {"[2001:DB8::7]:41000"}, "2001:db8::7"},
      {"Ipv6Peer", "[2001:db8::a]:5000", {"::ffff:198.51.100.7"}, "198.51.100.7"},
      {"NotAnAddressGivesThePeer", "10.0.0.1:5000", {"203.0.113.9, unknown"}, "10.0.0.1"},
      {"EmptyEntryGivesThePeer", "10.0.0.1:5000", {"198.51.100.7,"}, "10.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.RemoteAddr = std::string(c.peer);
    // Adds a separate field for each string, so that "FieldsReadInOrder" tests two fields read as
    // one list.
    for (const std::string& f : c.forwarded) r.Header.Add("X-Forwarded-For", f);
    EXPECT_EQ(ClientAddress(r, trusted), c.want);
  }
}

// With an empty list no peer is trusted, so the header is ignored even from an address that the
// test above trusts.
TEST(ClientAddress, IgnoresForwardingWithoutTrustedProxies) {
  Request r;
  r.RemoteAddr = "10.0.0.1:5000";
  r.Header.Add("X-Forwarded-For", "198.51.100.7");
  EXPECT_EQ(ClientAddress(r, {}), "10.0.0.1");
}

}  // namespace
}  // namespace quillon::http
