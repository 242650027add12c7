#include "engine/engine.h"

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/device.h"
#include "engine/engine_test_util.h"
#include "engine/messages.h"

namespace korvane::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(Engine, PacketsCrossBothWaysByteForByte) {
  Pair pair;
  pair.configure();
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 100u, 1000u, 1259u, 1260u}) {
    Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", size));
    Pair::expectCrosses(pair.b, pair.a, ipv4Packet("10.0.0.2", "10.0.0.1", size, 0x17));
  }
  Pair::expectCrosses(pair.a, pair.b, ipv6Packet("fd00::1", "fd00::2", 900));
  Pair::expectCrosses(pair.b, pair.a, ipv6Packet("fd00::2", "fd00::1", 10));

  // Counters: what one side sent the other received, handshake included. A sender counts a
  // datagram once its send call has returned, which may be just after the receiver has it.
  std::string ga, gb;
  for (int i = 0; i < 2000; ++i) {
    ga = pair.a.get();
    gb = pair.b.get();
    if (getValue(ga, "tx_bytes", 0) == getValue(gb, "rx_bytes", 0) &&
        getValue(gb, "tx_bytes", 0) == getValue(ga, "rx_bytes", 0))
      break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(getValue(ga, "tx_bytes", 0), getValue(gb, "rx_bytes", 0));
  EXPECT_EQ(getValue(gb, "tx_bytes", 0), getValue(ga, "rx_bytes", 0));
  EXPECT_NE(getValue(ga, "tx_bytes", 0), "0");
  EXPECT_NE(getValue(ga, "last_handshake_time_sec", 0), "0");
  EXPECT_EQ(ga.substr(ga.size() - 8), "errno=0\n");
}

// With a large tunnel MTU every packet up to what one UDP datagram carries crosses whole; a
// larger one is dropped and counted, never cut short.
TEST(Engine, LargePacketsCrossWholeOrAreDroppedAndCounted) {
  Pair pair;
  pair.configure();
  for (std::size_t total : {4049u, 8920u, 65000u}) {
    Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", total - 20));
    Pair::expectCrosses(pair.b, pair.a, ipv4Packet("10.0.0.2", "10.0.0.1", total - 20, 0x33));
  }
  Pair::expectCrosses(pair.a, pair.b, ipv6Packet("fd00::1", "fd00::2", 60000));
  EXPECT_EQ(pair.a.engine->droppedTooLarge(), 0u);
  pair.a.tun->inject(ipv4Packet("10.0.0.1", "10.0.0.2", 65535 - 20));
  for (int i = 0; i < 2000 && pair.a.engine->droppedTooLarge() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pair.a.engine->droppedTooLarge(), 1u);
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 30));
}

TEST(Engine, GetTextListsEveryKey) {
  FakeClock clock;
  Node n(&clock);
  Key peer = derivePublicKey(generatePrivateKey());
  Key psk;
  psk.fill(3);
  ASSERT_TRUE(n.engine->set("fwmark=7\npublic_key=" + keyHex(peer) + "\npreshared_key=" + keyHex(psk) +
                            "\npersistent_keepalive_interval=25\n"
                            "allowed_ip=10.9.0.0/16\nallowed_ip=fd00::/64\nprotocol_version=1\n"));
  // The endpoint comes later so that no keepalive goes out to it.
  ASSERT_TRUE(n.engine->set("public_key=" + keyHex(peer) + "\nendpoint=[2001:db8::1]:51820\n"));
  std::string want = "private_key=" + keyHex(n.priv) + "\nlisten_port=" + std::to_string(n.port) +
                     "\nfwmark=7\npublic_key=" + keyHex(peer) + "\npreshared_key=" + keyHex(psk) +
                     "\nprotocol_version=1\nendpoint=[2001:db8::1]:51820\nlast_handshake_time_sec=0\n"
                     "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
                     "allowed_ip=10.9.0.0/16\nallowed_ip=fd00::/64\nerrno=0\n";
  std::string got = n.get();
  EXPECT_EQ(got, want);
}

TEST(Engine, InnerSourceOfAnotherPeerIsDropped) {
  Pair pair;
  pair.configure();
  Key other = derivePublicKey(generatePrivateKey());
  ASSERT_TRUE(pair.b.engine->set("public_key=" + keyHex(other) + "\nallowed_ip=10.0.0.3/32\n"));
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 10));
  // A claims 10.0.0.3 (the other peer's) and then an address nobody owns.
  pair.a.tun->inject(ipv4Packet("10.0.0.3", "10.0.0.2", 20));
  pair.a.tun->inject(ipv4Packet("10.0.0.77", "10.0.0.2", 30));
  auto good = ipv4Packet("10.0.0.1", "10.0.0.2", 40);
  Pair::expectCrosses(pair.a, pair.b, good);
  EXPECT_FALSE(pair.b.tun->takeWritten(50ms).has_value());
}

// A device taken out of the configuration keeps its side of the session and goes on sending:
// nothing of it reaches the TUN device, not through the old keys nor through a new handshake,
// though a packet path may still hold a view from before the removal.
TEST(Engine, RemovedPeerIsCutOffAtOnce) {
  Pair pair;
  pair.configure();
  Pair::expectCrosses(pair.b, pair.a, ipv4Packet("10.0.0.2", "10.0.0.1", 10));
  ASSERT_TRUE(pair.a.engine->set("public_key=" + keyHex(pair.b.pub) + "\nremove=true\n"));
  EXPECT_EQ(getValue(*pair.a.engine->get(), "public_key", 0), "");
  for (int i = 0; i < 20; ++i) pair.b.tun->inject(ipv4Packet("10.0.0.2", "10.0.0.1", 20 + std::size_t(i)));
  EXPECT_FALSE(pair.a.tun->takeWritten(300ms).has_value());
  EXPECT_FALSE(pair.b.tun->takeWritten(50ms).has_value()) << "the removed peer got an answer";
}

TEST(Engine, RekeyWithFastClockKeepsTrafficFlowing) {
  Pair pair;
  pair.configure();
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 100));
  auto handshake = [&] { return std::stoll(getValue(pair.a.get(), "last_handshake_time_sec", 0)); };
  const long long first = handshake();
  for (int round = 0; round < 4; ++round) {
    // Past rekey-after-time: the next packet starts a new handshake and still gets through.
    long long before = handshake();
    pair.clock.advance(125s);
    Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 100 + round));
    Pair::expectCrosses(pair.b, pair.a, ipv4Packet("10.0.0.2", "10.0.0.1", 100 + round));
    // The clock stands still until the handshake is done: one answered a round late would
    // meet the next round's initiation at the same instant, which a peer takes as a flood.
    for (int i = 0; i < 2000 && handshake() == before; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(handshake(), before) << "round " << round;
    for (int i = 0; i < 20; ++i) {
      pair.a.engine->runTimers();
      pair.b.engine->runTimers();
      Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 50 + i));
    }
  }
  EXPECT_GT(handshake(), first + 400);
  // B owes A two keepalives for the data it got (one more for data that came while the first
  // was pending); let them go out while the keys are fresh, or B's timer could start a
  // handshake of its own just as A's packet starts one.
  auto rxA = [&] { return std::stoull(getValue(pair.a.get(), "rx_bytes", 0)); };
  for (int keepalive = 0; keepalive < 2; ++keepalive) {
    std::uint64_t before = rxA();
    pair.clock.advance(11s);
    pair.b.engine->runTimers();
    for (int i = 0; i < 2000 && rxA() == before; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(rxA(), before + kTransportMinSize) << "keepalive " << keepalive;
  }
  // Past reject-after-time with no traffic: the old keys are dead and a new session starts.
  pair.clock.advance(180s);
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 77));
  Pair::expectCrosses(pair.b, pair.a, ipv4Packet("10.0.0.2", "10.0.0.1", 77));
}

// Keepalives, rekeying and key expiry keep their pace when the wall clock jumps either way.
TEST(Engine, TimersIgnoreWallClockSteps) {
  for (auto step : {-1h, 1h}) {
    SCOPED_TRACE(step.count());
    Pair pair;
    pair.configure("persistent_keepalive_interval=5\n");
    Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 10));
    auto handshake = [&] { return getValue(pair.a.get(), "last_handshake_time_sec", 0); };
    std::string first = handshake();
    pair.clock.stepWall(step);

    // A fresh key is still fresh: no new handshake is needed.
    Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 11));
    Pair::expectCrosses(pair.b, pair.a, ipv4Packet("10.0.0.2", "10.0.0.1", 11));
    EXPECT_EQ(handshake(), first);

    // The persistent keepalive still goes out after its interval.
    pair.expectKeepaliveFromA();

    // Past rekey-after-time the initiator starts a new handshake, and the peer takes it even
    // though the wall clock now reads earlier than at the first handshake.
    pair.clock.advance(120s);
    Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 12));
    for (int i = 0; i < 2000 && handshake() == first; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_NE(handshake(), first);
    Pair::expectCrosses(pair.b, pair.a, ipv4Packet("10.0.0.2", "10.0.0.1", 12));
  }
}

TEST(Engine, CookieReplyUnderLoadThenHandshakeCompletes) {
  Pair pair;
  pair.configure();
  pair.b.engine->forceUnderLoad(true);
  pair.a.tun->inject(ipv4Packet("10.0.0.1", "10.0.0.2", 64));
  // B answers the first initiation with a cookie only.
  EXPECT_FALSE(pair.b.tun->takeWritten(300ms).has_value());
  EXPECT_EQ(getValue(pair.a.get(), "last_handshake_time_sec", 0), "0");
  // The retransmission carries mac2 made with the cookie and is accepted. On a slow machine
  // the cookie reply may reach A only after a retransmission has left without it, so A gets a
  // few more; an initiator that ignores the cookie only ever gets cookie replies back.
  std::optional<std::vector<std::uint8_t>> got;
  for (int attempt = 0; attempt < 5 && !got; ++attempt) {
    pair.clock.advance(6s);
    pair.a.engine->runTimers();
    got = pair.b.tun->takeWritten(attempt < 4 ? 2s : 10s);
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ipv4Packet("10.0.0.1", "10.0.0.2", 64));
}

TEST(Engine, RoamingToNewSourceKeepsSession) {
  Pair pair;
  pair.configure();
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 10));
  // A moves to another port; B learns it from the first authenticated packet.
  ASSERT_TRUE(pair.a.engine->set("listen_port=0\n"));
  std::uint16_t before = pair.a.port;
  pair.a.port = std::uint16_t(std::stoi(getValue(pair.a.get(), "listen_port")));
  ASSERT_NE(pair.a.port, before);
  std::string hs = getValue(pair.b.get(), "last_handshake_time_nsec", 0);
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 11));
  EXPECT_EQ(getValue(pair.b.get(), "endpoint", 0), pair.a.endpoint());
  Pair::expectCrosses(pair.b, pair.a, ipv4Packet("10.0.0.2", "10.0.0.1", 12));
  EXPECT_EQ(getValue(pair.b.get(), "last_handshake_time_nsec", 0), hs);
}

TEST(Engine, PersistentKeepaliveGoesOutWhenIdle) {
  Pair pair;
  pair.configure("persistent_keepalive_interval=5\n");
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 10));
  pair.expectKeepaliveFromA();
}

// A UDP socket that only counts the initiations that arrive: a peer that never answers.
struct BlackHole : LoopbackSocket {
  // Initiations received, waiting up to `wait` for the first.
  int drain(std::chrono::milliseconds wait) {
    int n = 0;
    while (auto d = receive(n ? std::chrono::milliseconds(0) : wait)) {
      if (d->size() == kInitiationSize && (*d)[0] == kInitiation) ++n;
    }
    return n;
  }
};

TEST(Engine, HandshakeRetransmitsThenGivesUp) {
  FakeClock clock;
  Node n(&clock);
  BlackHole hole;
  Key peer = derivePublicKey(generatePrivateKey());
  ASSERT_TRUE(n.engine->set("public_key=" + keyHex(peer) + "\nendpoint=127.0.0.1:" + std::to_string(hole.port) +
                            "\nallowed_ip=10.0.0.2/32\n"));
  n.tun->inject(ipv4Packet("10.0.0.1", "10.0.0.2", 10));
  EXPECT_EQ(hole.drain(5s), 1);
  int total = 1;
  for (int i = 0; i < 30; ++i) {
    clock.advance(5400ms);
    n.engine->runTimers();
    total += hole.drain(i <= kMaxHandshakeAttempts ? 5000ms : 100ms);
  }
  // The first initiation and one retry per attempt, then silence.
  EXPECT_EQ(total, 1 + kMaxHandshakeAttempts + 1);
}

TEST(Engine, UpDownAndCloseAreIdempotent) {
  auto tun = std::make_shared<MemoryTun>();
  auto e = Engine::create(tun);
  EXPECT_TRUE(e->up());
  EXPECT_TRUE(e->up());
  EXPECT_TRUE(e->down());
  EXPECT_TRUE(e->down());
  e->close();
  e->close();
  EXPECT_TRUE(tun->closed());
  tun->close();
  EXPECT_FALSE(e->set("listen_port=1\n"));
}

// Every allowed_ip value of the n-th peer section of a "get" text, in order.
std::vector<std::string> allowedOf(const std::string& text, int peer) { return getValues(text, "allowed_ip", peer); }

// "get" lists a peer's prefixes as they were given (families and lengths mixed), so a
// configuration shown again matches what was written; a prefix another peer takes leaves the
// first one's list, a prefix given again stays where it was, a replacement starts afresh.
TEST(Engine, AllowedIpsListedInTheOrderGiven) {
  FakeClock clock;
  Node n(&clock);
  // Keys chosen so that the first sorts first in "get".
  Key one{}, two{};
  one[0] = 1;
  two[0] = 2;
  ASSERT_TRUE(n.engine->set("public_key=" + keyHex(one) +
                            "\nallowed_ip=fd00::/64\nallowed_ip=10.9.0.0/16\nallowed_ip=10.1.2.3/32\n"
                            "allowed_ip=0.0.0.0/0\nallowed_ip=fd00:1::7/128\nallowed_ip=10.20.0.0/24\n"));
  using V = std::vector<std::string>;
  EXPECT_EQ(allowedOf(n.get(), 0), (V{"fd00::/64", "10.9.0.0/16", "10.1.2.3/32", "0.0.0.0/0", "fd00:1::7/128", "10.20.0.0/24"}));
  ASSERT_TRUE(n.engine->set("public_key=" + keyHex(one) + "\nallowed_ip=10.9.0.0/16\nallowed_ip=192.0.2.0/24\n"
                            "public_key=" + keyHex(two) + "\nallowed_ip=10.1.2.3/32\nallowed_ip=fd00::99/64\n"));
  std::string got = n.get();
  EXPECT_EQ(allowedOf(got, 0), (V{"10.9.0.0/16", "0.0.0.0/0", "fd00:1::7/128", "10.20.0.0/24", "192.0.2.0/24"}));
  EXPECT_EQ(allowedOf(got, 1), (V{"10.1.2.3/32", "fd00::/64"}));
  ASSERT_TRUE(n.engine->set("public_key=" + keyHex(one) + "\nreplace_allowed_ips=true\nallowed_ip=10.20.0.0/24\n"
                            "allowed_ip=fd00:1::7/128\n"));
  got = n.get();
  EXPECT_EQ(allowedOf(got, 0), (V{"10.20.0.0/24", "fd00:1::7/128"}));
  EXPECT_EQ(allowedOf(got, 1), (V{"10.1.2.3/32", "fd00::/64"}));
  // Removing a peer frees its prefixes for the others and takes nothing of theirs.
  ASSERT_TRUE(n.engine->set("public_key=" + keyHex(two) + "\nremove=true\npublic_key=" + keyHex(one) +
                            "\nallowed_ip=10.1.2.3/32\n"));
  EXPECT_EQ(allowedOf(n.get(), 0), (V{"10.20.0.0/24", "fd00:1::7/128", "10.1.2.3/32"}));
}

// Each peer's section of a "get" text by its public key.
std::map<std::string, std::string> sectionsByKey(const std::string& text) {
  std::map<std::string, std::string> out;
  std::string key;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.rfind("public_key=", 0) == 0) key = line.substr(11);
    if (!key.empty() && line.rfind("errno=", 0) != 0) out[key] += line + "\n";
  }
  return out;
}

// A set that changes one peer's endpoint and allowed IPs, as a change of the mesh sends it,
// leaves every other peer alone: their sessions, keys, handshake times and byte counters.
TEST(Engine, ChangingOnePeerOfAThousandKeepsTheOthersSessions) {
  FakeClock clock;
  Node n(&clock);
  LoopbackSocket socket;
  constexpr int kPeers = 1000;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  std::vector<ScriptedPeer::Session> sessions;
  auto addressOf = [](int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<ScriptedPeer>(n, socket, addressOf(i) + "/32"));
    // Stay below the rate that counts as a handshake flood.
    if (i % 400 == 399) clock.advance(1s);
    auto s = peers.back()->initiate(n, wallOf(clock));
    ASSERT_NE(s.theirIndex, 0u) << "peer " << i;
    peers.back()->send(n, s, {}, true);  // confirms it: the engine's current keypair
    sessions.push_back(s);
  }
  int keypairs = Keypair::live.load();
  std::string before = n.get();
  EXPECT_EQ(sectionsByKey(before).size(), std::size_t(kPeers));

  LoopbackSocket moved;
  ASSERT_TRUE(n.engine->set("public_key=" + keyHex(peers[0]->id.publicKey) + "\nendpoint=127.0.0.1:" +
                            std::to_string(moved.port) + "\nreplace_allowed_ips=true\nallowed_ip=10.2.0.1/32\n"));
  std::string after = n.get();
  EXPECT_EQ(Keypair::live.load(), keypairs);
  auto was = sectionsByKey(before), is = sectionsByKey(after);
  ASSERT_EQ(is.size(), was.size());
  std::string changed = keyHex(peers[0]->id.publicKey);
  for (const auto& [key, text] : was) {
    if (key != changed) {
      ASSERT_EQ(is[key], text);
    }
  }
  EXPECT_NE(is[changed].find("endpoint=127.0.0.1:" + std::to_string(moved.port) + "\n"), std::string::npos);
  EXPECT_NE(is[changed].find("allowed_ip=10.2.0.1/32\n"), std::string::npos);
  EXPECT_EQ(is[changed].find("allowed_ip=10.1.0.1/32"), std::string::npos);

  // The sessions still carry data at once, with no new handshake: the changed peer's too, at
  // its new endpoint.
  for (int i : {1, 500, kPeers - 1}) {
    n.tun->inject(ipv4Packet("10.0.0.1", addressOf(i).c_str(), 20));
    auto d = socket.receive(10s);
    ASSERT_TRUE(d.has_value()) << "peer " << i;
    EXPECT_EQ((*d)[0], kTransport) << "peer " << i;
    EXPECT_EQ(getLe32(d->data() + 4), sessions[std::size_t(i)].ourIndex);
  }
  n.tun->inject(ipv4Packet("10.0.0.1", "10.2.0.1", 20));
  auto d = moved.receive(10s);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)[0], kTransport);
  // The old address is no longer the changed peer's.
  n.tun->inject(ipv4Packet("10.0.0.1", addressOf(0).c_str(), 20));
  EXPECT_FALSE(moved.receive(100ms).has_value());
  EXPECT_FALSE(socket.receive(1ms).has_value());
}

}  // namespace
}  // namespace korvane::engine
