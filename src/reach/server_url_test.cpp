/*
 * Checks the URL parser with two tables, one of URLs it accepts with the fields expected, one of
 * URLs it refuses with a piece of the reason. Accepted URLs are also written out with text() and
 * parsed again, which ties the writer and the parser together. The refusals match on message
 * wording, so rewording an error in the parser means changing its rows here.
 */
#include "reach/server_url.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::reach {
namespace {

// The rows cover the default port and transport of each scheme, both given explicitly, upper case
// in scheme, host and transport value, and IPv4 and bracketed IPv6 hosts.
TEST(ServerUrl, ReadsEveryForm) {
  using S = ServerScheme;
  using T = ServerTransport;
  // hostPort has a column of its own because it is more than host and port joined: "2001:db8::1"
  // and 3478 give "[2001:db8::1]:3478".
  struct Case {
    std::string in;
    S scheme;
    std::string host;
    std::uint16_t port;
    T transport;
    std::string hostPort;
  } cases[] = {
      {"stun:stun.example.net", S::stun, "stun.example.net", 3478, T::udp, "stun.example.net:3478"},
      {"stun:192.0.2.1:19302", S::stun, "192.0.2.1", 19302, T::udp, "192.0.2.1:19302"},
      {"stuns:stun.example.net", S::stuns, "stun.example.net", 5349, T::tcp, "stun.example.net:5349"},
      {"turn:Relay.Example.NET", S::turn, "relay.example.net", 3478, T::udp, "relay.example.net:3478"},
      {"TURN:relay.example.net:443?transport=tcp", S::turn, "relay.example.net", 443, T::tcp,
       "relay.example.net:443"},
      {"turn:relay.example.net?transport=UDP", S::turn, "relay.example.net", 3478, T::udp, "relay.example.net:3478"},
      {"turns:relay.example.net", S::turns, "relay.example.net", 5349, T::tcp, "relay.example.net:5349"},
      {"turn:[2001:DB8::1]", S::turn, "2001:db8::1", 3478, T::udp, "[2001:db8::1]:3478"},
      {"turn:[2001:db8::1]:3479?transport=tcp", S::turn, "2001:db8::1", 3479, T::tcp, "[2001:db8::1]:3479"},
      {"turn:10.99.0.1:3478", S::turn, "10.99.0.1", 3478, T::udp, "10.99.0.1:3478"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseServerUrl(c.in);
    // An assertion, since the lines below dereference the result; a failure here ends the test and
    // leaves the later rows unchecked.
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->transport, c.transport);
    EXPECT_EQ(u->hostPort(), c.hostPort);
    // No column is needed for the flag: with the port split off, only an IPv6 host still holds a
    // colon.
    EXPECT_EQ(u->ipv6Literal, c.host.find(':') != std::string::npos);
    // What it writes reads back the same.
    auto again = parseServerUrl(u->text());
    // The text read back is usually not the input: "turn:[2001:DB8::1]" comes out as
    // "turn:[2001:db8::1]:3478?transport=udp", so defaults are read here as explicit values.
    ASSERT_TRUE(again) << u->text();
    EXPECT_EQ(again->hostPort(), u->hostPort());
    EXPECT_EQ(again->transport, u->transport);
    EXPECT_EQ(again->scheme, u->scheme);
  }
}

TEST(ServerUrl, RefusesBadInputWithItsReason) {
  // The reason is a fragment to be found in the message, long enough to tell which check refused
  // the URL.
  struct Case {
    std::string in, reason;
  } cases[] = {
      {"", "no scheme"},
      {"relay.example.net", "no scheme"},
      {"http://relay.example.net", "the scheme is not"},
      {"turn://relay.example.net", "no \"//\" goes after the scheme"},
      {"turn:", "no host"},
      {"turn::3478", "no host"},
      {"turn:relay.example.net:", "an empty port"},
      {"turn:relay.example.net:0", "the port is not a number from 1 to 65535"},
      {"turn:relay.example.net:65536", "the port is not a number from 1 to 65535"},
      {"turn:relay.example.net:+80", "the port is not a number"},
      {"turn:relay.example.net:80x", "the port is not a number"},
      {"turn:2001:db8::1", "an IPv6 address goes in brackets"},
      {"turn:[2001:db8::1", "no closing bracket"},
      {"turn:[relay.example.net]", "not an IPv6 address in the brackets"},
      {"turn:[2001:db8::1]x", "text after the IPv6 address"},
      {"turn:[2001:db8::1]:", "an empty port"},
      {"turn:user:pass@relay.example.net", "credentials do not go in the URL"},
      {"turn:relay.example.net/path", "a path does not go in the URL"},
      {"turn:relay.example.net?transport=sctp", "the transport is not udp or tcp"},
      {"turn:relay.example.net?proto=udp", "the only query is transport="},
      {"turn:relay.example.net?", "the only query is transport="},
      {"stun:stun.example.net?transport=udp", "a stun URL takes no query"},
      {"turn:relay example.net", "the host is not a name or an address"},
      {"turn:relay%2eexample.net", "the host is not a name or an address"},
      {"turn:300.1.1.1", "not an IPv4 address"},
      {"turn:.example.net", "the host is not a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseServerUrl(c.in);
    ASSERT_FALSE(u);
    // The message must quote the URL exactly as given, with its case unchanged.
    EXPECT_TRUE(u.error().contains("invalid relay URL \"" + c.in + "\": ")) << u.error().message();
    EXPECT_TRUE(u.error().contains(c.reason)) << u.error().message();
  }
}

}  // namespace
}  // namespace korvane::reach
