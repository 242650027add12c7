#include "engine/uapi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "engine/engine_test_util.h"

namespace korvane::engine {
namespace {

using namespace testing;

TEST(Uapi, ParsesEveryKey) {
  Key pk;
  pk.fill(0x11);
  auto c = parseSet("private_key=" + keyHex(pk) + "\nlisten_port=51820\nfwmark=4\nreplace_peers=true\n"
                    "public_key=" + keyHex(pk) + "\nupdate_only=true\npreshared_key=" + keyHex(pk) +
                    "\nendpoint=[::ffff:192.0.2.1]:7\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                    "allowed_ip=10.1.2.3/8\nprotocol_version=1\npublic_key=" + keyHex(pk) + "\nremove=true\n\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c->listenPort, 51820);
  EXPECT_EQ(*c->fwmark, 4u);
  EXPECT_TRUE(c->replacePeers);
  ASSERT_EQ(c->peers.size(), 2u);
  EXPECT_TRUE(c->peers[0].updateOnly);
  EXPECT_EQ(formatEndpoint(*c->peers[0].endpoint), "192.0.2.1:7");
  EXPECT_EQ(*c->peers[0].persistentKeepalive, 25);
  ASSERT_EQ(c->peers[0].allowedIps.size(), 1u);
  EXPECT_EQ(formatPrefix(c->peers[0].allowedIps[0]), "10.0.0.0/8");
  EXPECT_TRUE(c->peers[1].remove);
}

// Each bad text is refused with its errno and leaves the engine exactly as it was, even when
// the bad line comes after good peer lines.
TEST(Uapi, BadTextsChangeNothing) {
  FakeClock clock;
  Node n(&clock);
  Key peer = derivePublicKey(generatePrivateKey());
  std::string good = "public_key=" + keyHex(peer) + "\nallowed_ip=10.0.0.0/24\n";
  struct Case {
    std::string text;
    int code;
  } cases[] = {
      {"private_key=abcd\n", EINVAL},
      {"listen_port=65536\n", EINVAL},
      {"listen_port=-1\n", EINVAL},
      {"fwmark=x\n", EINVAL},
      {"replace_peers=false\n", EINVAL},
      {"bogus=1\n", EINVAL},
      {"no equals sign\n", EPROTO},
      {"allowed_ip=10.0.0.0/8\n", EINVAL},  // a peer key before any public_key
      {good + "endpoint=localhost:1\n", EINVAL},
      {good + "endpoint=1.2.3.4\n", EINVAL},
      {good + "allowed_ip=10.0.0.0/33\n", EINVAL},
      {good + "allowed_ip=10.0.0.0\n", EINVAL},
      {good + "persistent_keepalive_interval=70000\n", EINVAL},
      {good + "protocol_version=2\n", EINVAL},
      {good + "remove=yes\n", EINVAL},
      {good + "public_key=zz\n", EINVAL},
      {good + "private_key=" + keyHex(peer) + "\n", EINVAL},
  };
  std::string before = n.get();
  for (const auto& c : cases) {
    auto s = n.engine->set(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().code(), c.code) << c.text;
    EXPECT_EQ(n.get(), before) << c.text;
  }
}

TEST(Uapi, BusyPortFailsWholeTextWithAddressInUse) {
  FakeClock clock;
  Node a(&clock), b(&clock);
  std::string before = b.get();
  Key peer = derivePublicKey(generatePrivateKey());
  auto s = b.engine->set("listen_port=" + std::to_string(a.port) + "\npublic_key=" + keyHex(peer) + "\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), EADDRINUSE);
  EXPECT_EQ(b.get(), before);
}

TEST(Uapi, PeerOperations) {
  FakeClock clock;
  Node n(&clock);
  Key p1 = derivePublicKey(generatePrivateKey()), p2 = derivePublicKey(generatePrivateKey());
  ASSERT_TRUE(n.engine->set("public_key=" + keyHex(p1) + "\nallowed_ip=10.0.0.1/32\nallowed_ip=10.0.1.0/24\n"));
  // update_only does not create; replace_allowed_ips replaces; a prefix moves between peers.
  ASSERT_TRUE(n.engine->set("public_key=" + keyHex(p2) + "\nupdate_only=true\nallowed_ip=10.0.0.2/32\n"));
  EXPECT_EQ(getValue(n.get(), "public_key", 1), "");
  ASSERT_TRUE(n.engine->set("public_key=" + keyHex(p1) + "\nreplace_allowed_ips=true\nallowed_ip=10.0.2.0/24\n"));
  EXPECT_EQ(getValue(n.get(), "allowed_ip", 0), "10.0.2.0/24");
  ASSERT_TRUE(n.engine->set("public_key=" + keyHex(p2) + "\nallowed_ip=10.0.2.0/24\n"));
  std::string g = n.get();
  EXPECT_EQ(g.find("allowed_ip=10.0.2.0/24"), g.rfind("allowed_ip=10.0.2.0/24"));
  // Our own public key is never a peer; replace_peers empties the list.
  ASSERT_TRUE(n.engine->set("public_key=" + keyHex(n.pub) + "\n"));
  EXPECT_EQ(n.get().find(keyHex(n.pub)), std::string::npos);
  ASSERT_TRUE(n.engine->set("replace_peers=true\n"));
  EXPECT_EQ(getValue(n.get(), "public_key", 0), "");
}

// A long configuration parsed line by line as it arrives applies completely: 130,560
// prefixes (the size of the kernel's own stress file), with a bad line after the first one
// refused as a whole.
TEST(Uapi, LongTextParsedLineByLineAppliesCompletely) {
  FakeClock clock;
  Node n(&clock);
  Key peer = derivePublicKey(generatePrivateKey());
  SetParser parser;
  ASSERT_TRUE(parser.line("public_key=" + keyHex(peer)));
  const int count = 130560;
  for (int i = 0; i < count; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "allowed_ip=10.%d.%d.%d/32", i >> 16, (i >> 8) & 255, i & 255);
    ASSERT_TRUE(parser.line(line));
  }
  auto change = parser.finish();
  ASSERT_TRUE(change);
  ASSERT_TRUE(n.engine->apply(*change));
  std::string g = n.get();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = g.find("\nallowed_ip=", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, std::size_t(count));
  EXPECT_NE(g.find("allowed_ip=10.1.253.255/32\n"), std::string::npos);

  SetParser bad;
  ASSERT_TRUE(bad.line("public_key=" + keyHex(peer)));
  EXPECT_FALSE(bad.line("allowed_ip=nonsense"));
  EXPECT_TRUE(bad.line("allowed_ip=10.9.9.9/32"));  // ignored after the error
  auto refused = bad.finish();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), EINVAL);
}

// "get" shows the private key as X25519 uses it, whatever bits the "set" carried.
TEST(Uapi, PrivateKeyIsShownClamped) {
  FakeClock clock;
  Node n(&clock);
  Key raw;
  raw.fill(0xff);
  Key clamped = raw;
  clamped[0] = 0xf8;
  clamped[31] = 0x7f;
  ASSERT_TRUE(n.engine->set("private_key=" + keyHex(raw) + "\n"));
  EXPECT_EQ(getValue(n.get(), "private_key"), keyHex(clamped));
}

}  // namespace
}  // namespace korvane::engine
