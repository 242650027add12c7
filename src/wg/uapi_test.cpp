/*
 * Checks the exact configuration text built from peers, routes and an exit, the rules for keys and
 * endpoints, and the traffic sums. Host names are answered by a fake resolver passed in as a
 * function, so no test depends on a real lookup. Where buildUAPI is called without one, the peers
 * have no endpoint or one that is refused before any lookup.
 */
#include "wg/uapi.h"

#include <gtest/gtest.h>

#include "wg/test_peers.h"

namespace korvane::wg {
namespace {

using namespace testing;

// Answers two names and fails the rest. The first name has IPv4 before IPv6, the order ResolveFunc
// promises, because endpointForUAPI takes the front entry without looking at the others.
ResolveFunc fakeResolver() {
  return [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "exit.example.test") return std::vector<std::string>{"192.0.2.5", "2001:db8::5"};
    if (host == "v6.example.test") return std::vector<std::string>{"2001:db8::6"};
    return err("lookup " + host + ": no such host");
  };
}

// Compares the whole text, since the order of lines carries meaning: lines after a public_key
// belong to that peer.
TEST(UapiTest, SetTextForPeersSubnetsAndExit) {
  InterfaceConfig c;
  c.PrivateKey = std::string("  ") + kKey1 + "\n";
  c.ListenPort = 0;
  // dev-2 has two endpoints, of which only the trimmed first is written. dev-4 lacks a key and
  // dev-5 an address, so neither leaves a line. The last peer has an empty ID and must still be
  // written.
  c.Peers = {
      peer("dev-2", "laptop", kKey2, "100.64.0.2", {"  198.51.100.7:51820 ", "10.0.0.1:1"}),
      peer("dev-3", "exit", kKey3, "100.64.0.3", {"exit.example.test:41641"}),
      peer("dev-4", "no key", "  ", "100.64.0.4", {}),
      peer("dev-5", "no address", kKey2, " ", {}),
      peer("", "no id", kKey2, "100.64.0.6", {}),
  };
  // The blank entry between the two subnets is dropped, not written as an empty range.
  c.PeerCIDRs["dev-3"] = {"10.3.0.0/24", " ", "192.168.50.0/24"};
  c.ExitPeer = "dev-3";
  auto text = buildUAPI(c, fakeResolver());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, std::string("private_key=") + kHex1 +
                       "\n"
                       "listen_port=51820\n"
                       "replace_peers=true\n"
                       "public_key=" + kHex2 +
                       "\n"
                       "replace_allowed_ips=true\n"
                       "allowed_ip=100.64.0.2/32\n"
                       "endpoint=198.51.100.7:51820\n"
                       "persistent_keepalive_interval=25\n"
                       "public_key=" + kHex3 +
                       "\n"
                       "replace_allowed_ips=true\n"
                       "allowed_ip=100.64.0.3/32\n"
                       "allowed_ip=10.3.0.0/24\n"
                       "allowed_ip=192.168.50.0/24\n"
                       "allowed_ip=0.0.0.0/0\n"
                       "endpoint=192.0.2.5:41641\n"
                       "persistent_keepalive_interval=25\n"
                       "public_key=" + kHex2 +
                       "\n"
                       "replace_allowed_ips=true\n"
                       "allowed_ip=100.64.0.6/32\n"
                       "persistent_keepalive_interval=25\n");
  // A port of 1 or more is kept as given, whereas the 0 above became 51820. With no peers the text
  // still holds replace_peers, which clears the engine's list.
  c.ListenPort = 41000;
  c.Peers.clear();
  EXPECT_EQ(*buildUAPI(c), std::string("private_key=") + kHex1 + "\nlisten_port=41000\nreplace_peers=true\n");
}

// One bad key among good ones returns an error and no partial text, even though dev-2 was already
// appended when dev-9 failed.
TEST(UapiTest, BadKeysFailTheWholeText) {
  InterfaceConfig c;
  c.PrivateKey = kKey1;
  c.Peers = {peer("dev-2", "laptop", kKey2, "100.64.0.2", {}), peer("dev-9", "tablet", kShortKey, "100.64.0.9", {})};
  auto text = buildUAPI(c);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "peer tablet public key: key must be 32 bytes, got 31");
  // The wrapped error keeps the original as its cause, so callers can read the reason without the
  // peer prefix.
  ASSERT_NE(text.error().cause(), nullptr);
  EXPECT_EQ(text.error().cause()->message(), "key must be 32 bytes, got 31");

  c.Peers.clear();
  c.PrivateKey = "not base64!";
  auto priv = buildUAPI(c);
  ASSERT_FALSE(priv);
  EXPECT_TRUE(priv.error().message().starts_with("private key: ")) << priv.error().message();

  auto hex = keyToHex(std::string("\t") + kKey2 + " ");
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, kHex2);
  EXPECT_FALSE(keyToHex("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE"));  // padding required
}

TEST(UapiTest, ControlPlaneTextCannotAddLinesOfItsOwn) {
  InterfaceConfig c;
  c.PrivateKey = kKey1;
  // The trailing "x" would take the "/32" that writePeerUAPI appends, leaving the inserted
  // allowed_ip line well formed. The value must therefore be refused as a whole.
  c.Peers = {peer("dev-2", "laptop", kKey2, "100.64.0.2/32\nallowed_ip=0.0.0.0/0\nx", {})};
  auto text = buildUAPI(c);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "peer laptop address: line break in value");

  // A broken endpoint is handled more mildly than a broken address: the text is built, only
  // without the endpoint line.
  c.Peers = {peer("dev-2", "laptop", kKey2, "100.64.0.2", {"198.51.100.7:1\npublic_key=00"})};
  c.PeerCIDRs["dev-2"] = {"10.0.0.0/8"};
  auto endpoint = buildUAPI(c);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->find("endpoint="), std::string::npos);

  c.PeerCIDRs["dev-2"] = {"10.0.0.0/8\nallowed_ip=0.0.0.0/0"};
  EXPECT_FALSE(buildUAPI(c));
}

// The cases cover literals, resolved names and refusals. Unbracketed "2001:db8::1:51820" gives ""
// because its last colon could belong to the address or to the port.
TEST(UapiTest, EndpointsAsTheEngineTakesThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"198.51.100.7:51820", "198.51.100.7:51820"},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
      {"[2001:DB8:0:0::1]:51820", "[2001:db8::1]:51820"},
      {"[::ffff:198.51.100.7]:51820", "198.51.100.7:51820"},
      {"exit.example.test:51820", "192.0.2.5:51820"},
      {"v6.example.test:7", "[2001:db8::6]:7"},
      {"nowhere.example.test:51820", ""},
      {"exit.example.test:http", ""},
      {"198.51.100.7", ""},
      {"2001:db8::1:51820", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(endpointForUAPI(in, fakeResolver()), want) << in;
  }
  EXPECT_EQ(firstEndpoint(peer("a", "a", kKey2, "1", {" 1.2.3.4:5 ", "6.7.8.9:1"})), "1.2.3.4:5");
  EXPECT_EQ(firstEndpoint(peer("a", "a", kKey2, "1", {})), "");
}

TEST(UapiTest, TrafficSums) {
  EXPECT_EQ(sumTraffic(""), (Traffic{0, 0}));
  // Received is 100 + 5 = 105, as 18446744073709551616 is one more than 64 bits can hold and adds
  // nothing. Sent is 40 + 7 = 47, as "abc" is skipped.
  EXPECT_EQ(sumTraffic("private_key=00\npublic_key=01\nrx_bytes=100\ntx_bytes=40\n"
                       "public_key=02\nrx_bytes=5\ntx_bytes=abc\nlast_handshake_time_sec=1\n"
                       "public_key=03\nrx_bytes=18446744073709551616\ntx_bytes=7\nerrno=0\n"),
            (Traffic{105, 47}));
}

}  // namespace
}  // namespace korvane::wg
