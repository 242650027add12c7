// STUN and TURN ChannelData beside WireGuard on the engine's socket.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/datagram_kind.h"
#include "engine/device.h"
#include "engine/engine.h"
#include "engine/engine_test_util.h"
#include "engine/messages.h"

namespace korvane::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Bytes8 = std::vector<std::uint8_t>;

Endpoint ep(const std::string& text) { return *parseEndpoint(text); }

// A STUN message of `type` with `attributes` bytes of body (its length field says so).
Bytes8 stunMessage(std::uint16_t type, std::size_t attributes = 0) {
  Bytes8 m(20 + attributes, 0x5a);
  m[0] = std::uint8_t(type >> 8);
  m[1] = std::uint8_t(type);
  m[2] = std::uint8_t(attributes >> 8);
  m[3] = std::uint8_t(attributes);
  m[4] = 0x21, m[5] = 0x12, m[6] = 0xA4, m[7] = 0x42;
  return m;
}

Bytes8 channelData(std::uint16_t channel, const Bytes8& data, std::size_t padding = 0) {
  Bytes8 m{std::uint8_t(channel >> 8), std::uint8_t(channel), std::uint8_t(data.size() >> 8),
           std::uint8_t(data.size())};
  m.insert(m.end(), data.begin(), data.end());
  m.resize(m.size() + padding);
  return m;
}

// A WireGuard message header of `type`, `size` bytes, whose first index (sender or receiver)
// is the STUN magic cookie as it reads on the wire.
Bytes8 wireGuardWithCookieIndex(std::uint8_t type, std::size_t size) {
  Bytes8 m(size, 0x11);
  m[0] = type;
  m[1] = m[2] = m[3] = 0;
  m[4] = 0x21, m[5] = 0x12, m[6] = 0xA4, m[7] = 0x42;
  return m;
}

TEST(DatagramKind, ClassifiesByCookieLengthAndFirstByte) {
  auto stunBadCookie = stunMessage(0x0001);
  stunBadCookie[7] = 0x43;
  auto stunTopBits = stunMessage(0x0001);
  stunTopBits[0] = 0x80;
  auto stunLongLength = stunMessage(0x0101, 8);
  stunLongLength.resize(24);
  auto stunCut = stunMessage(0x0001);
  stunCut.resize(19);
  struct Case {
    const char* what;
    Bytes8 bytes;
    DatagramKind want;
  } cases[] = {
      {"binding request", stunMessage(0x0001), DatagramKind::stun},
      {"binding response with attributes", stunMessage(0x0101, 12), DatagramKind::stun},
      {"STUN length past the end", stunLongLength, DatagramKind::wireguard},
      {"STUN without the cookie", stunBadCookie, DatagramKind::wireguard},
      {"STUN with a top bit set", stunTopBits, DatagramKind::wireguard},
      {"STUN header cut short", stunCut, DatagramKind::wireguard},
      {"ChannelData, lowest channel", channelData(0x4000, Bytes8(32, 4)), DatagramKind::channelData},
      {"ChannelData, highest first byte, empty", channelData(0x7FFF, {}), DatagramKind::channelData},
      {"ChannelData padded", channelData(0x4001, Bytes8(3, 1), 1), DatagramKind::channelData},
      {"ChannelData length past the end", Bytes8{0x40, 0x01, 0x00, 0x05, 1, 2, 3, 4}, DatagramKind::wireguard},
      {"ChannelData header cut short", Bytes8{0x40, 0x01, 0x00}, DatagramKind::wireguard},
      {"first byte 0x80", Bytes8{0x80, 0x01, 0x00, 0x00}, DatagramKind::wireguard},
      {"first byte 0x3F", Bytes8{0x3F, 0x01, 0x00, 0x00}, DatagramKind::wireguard},
      {"initiation whose sender index is the cookie", wireGuardWithCookieIndex(kInitiation, kInitiationSize),
       DatagramKind::wireguard},
      {"response whose sender index is the cookie", wireGuardWithCookieIndex(kResponse, kResponseSize),
       DatagramKind::wireguard},
      {"transport whose receiver index is the cookie", wireGuardWithCookieIndex(kTransport, kTransportMinSize),
       DatagramKind::wireguard},
      {"empty", {}, DatagramKind::wireguard},
      // No WireGuard message is 20 bytes long, so this cannot take one away from WireGuard.
      {"20 bytes of type 1, zeros and the cookie", wireGuardWithCookieIndex(kInitiation, 20), DatagramKind::stun},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyDatagram(c.bytes), c.want) << c.what;
}

// What a STUN handler saw, for a test to wait on.
struct StunSeen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Bytes8, Endpoint>> messages;  // guarded by mu

  StunHandler handler() {
    return [this](std::span<const std::uint8_t> m, const Endpoint& from) {
      std::lock_guard l(mu);
      messages.emplace_back(Bytes8(m.begin(), m.end()), from);
      cv.notify_all();
    };
  }
  std::size_t waitFor(std::size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return messages.size() >= n; });
    return messages.size();
  }
};

// The STUN exchange a client of the engine makes: a request from outside reaches the handler
// with its real source, and the answer sent raw leaves from the WireGuard port, so the mapping
// a server reports is the one WireGuard traffic has. The tunnel goes on meanwhile.
TEST(EngineDemux, StunReachesTheHandlerAndRawDatagramsLeaveFromTheListenPort) {
  Pair pair;
  pair.configure();
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 40));
  StunSeen seen;
  pair.a.engine->setStunHandler(seen.handler());

  LoopbackSocket server;
  auto request = stunMessage(0x0001, 8);
  ASSERT_TRUE(server.send(request, ep(pair.a.endpoint())));
  ASSERT_EQ(seen.waitFor(1), 1u);
  {
    std::lock_guard l(seen.mu);
    EXPECT_EQ(seen.messages[0].first, request);
    EXPECT_EQ(seen.messages[0].second, ep("127.0.0.1:" + std::to_string(server.port)));
  }
  Pair::expectCrosses(pair.b, pair.a, ipv4Packet("10.0.0.2", "10.0.0.1", 50));
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 60));

  auto response = stunMessage(0x0101, 12);
  ASSERT_TRUE(pair.a.engine->sendRaw(ep("127.0.0.1:" + std::to_string(server.port)), response));
  Endpoint from;
  auto got = server.receive(10s, &from);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, response);
  EXPECT_EQ(from.port, pair.a.port);

  auto counts = pair.a.engine->datagramCounts();
  EXPECT_EQ(counts.stun, 1u);
  EXPECT_EQ(counts.droppedUnknown, 0u);

  // Without a handler a STUN message is still not WireGuard's: counted, nothing else.
  pair.a.engine->setStunHandler({});
  Bytes8 again = stunMessage(0x0001);
  pair.a.engine->receiveDatagram(again, ep("127.0.0.1:3478"));
  EXPECT_EQ(pair.a.engine->datagramCounts().stun, 2u);
  EXPECT_EQ(seen.waitFor(1), 1u);
}

TEST(EngineDemux, SendRawRefusesWhatCannotBeSent) {
  FakeClock clock;
  Node n(&clock);
  Bytes8 one(1, 0);
  Bytes8 huge(kMaxDatagramSize + 1, 0);
  EXPECT_EQ(n.engine->sendRaw(Endpoint{}, one).error().code(), EINVAL);
  EXPECT_EQ(n.engine->sendRaw(ep("127.0.0.1:0"), one).error().code(), EINVAL);
  EXPECT_EQ(n.engine->sendRaw(ep("127.0.0.1:9"), {}).error().code(), EMSGSIZE);
  EXPECT_EQ(n.engine->sendRaw(ep("127.0.0.1:9"), huge).error().code(), EMSGSIZE);
  ASSERT_TRUE(n.engine->down());
  auto down = n.engine->sendRaw(ep("127.0.0.1:9"), one);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code(), ENOTCONN);
  EXPECT_NE(down.error().message().find("down"), std::string::npos);
}

// Everything that is not a WireGuard message of a known type and size, nor STUN, nor
// ChannelData of a known channel from its relay, is dropped and counted, and the tunnel beside
// it is untouched.
TEST(EngineDemux, GarbageIsDroppedAndCounted) {
  Pair pair;
  pair.configure();
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 40));
  const Endpoint relay = ep("127.0.0.1:3478");
  ASSERT_TRUE(pair.b.engine->setRelayChannels({{relay, 0x4001, ep("127.77.0.1:40000")}}));
  StunSeen seen;
  pair.b.engine->setStunHandler(seen.handler());

  auto shortStun = stunMessage(0x0001, 8);
  shortStun.resize(24);
  struct Case {
    const char* what;
    Bytes8 bytes;
    Endpoint from;
    bool channelDrop;  // counted as ChannelData dropped, not as unknown
  } cases[] = {
      {"empty", {}, relay, false},
      {"three bytes", {1, 0, 0}, relay, false},
      {"initiation of the wrong size", wireGuardWithCookieIndex(kInitiation, 100), relay, false},
      {"response of the wrong size", wireGuardWithCookieIndex(kResponse, kResponseSize + 1), relay, false},
      {"cookie reply of the wrong size", wireGuardWithCookieIndex(kCookieReply, 30), relay, false},
      {"transport too short", wireGuardWithCookieIndex(kTransport, kTransportMinSize - 1), relay, false},
      {"unknown type", wireGuardWithCookieIndex(9, kInitiationSize), relay, false},
      {"nonzero reserved bytes", Bytes8{4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 0},
       relay, false},
      {"STUN whose length says more", shortStun, relay, false},
      {"ChannelData whose length says more", Bytes8{0x40, 0x01, 0x01, 0x00, 1, 2, 3}, relay, false},
      {"ChannelData on the relay's unknown channel", channelData(0x4002, Bytes8(40, 4)), relay, true},
      {"ChannelData on a known channel from elsewhere", channelData(0x4001, Bytes8(40, 4)),
       ep("127.0.0.1:3479"), true},
      {"ChannelData from another address of the relay host", channelData(0x4001, Bytes8(40, 4)),
       ep("127.0.0.2:3478"), true},
      {"ChannelData carrying no WireGuard", channelData(0x4001, Bytes8(40, 9)), relay, false},
      {"ChannelData carrying STUN", channelData(0x4001, stunMessage(0x0001)), relay, false},
      {"ChannelData carrying ChannelData", channelData(0x4001, channelData(0x4001, Bytes8(40, 4))), relay, false},
  };
  std::uint64_t unknown = 0, channel = 0;
  for (auto& c : cases) {
    pair.b.engine->receiveDatagram(c.bytes, c.from);
    (c.channelDrop ? channel : unknown) += 1;
    auto counts = pair.b.engine->datagramCounts();
    EXPECT_EQ(counts.droppedUnknown, unknown) << c.what;
    EXPECT_EQ(counts.droppedChannelData, channel) << c.what;
    EXPECT_EQ(counts.stun, 0u) << c.what;
    EXPECT_EQ(counts.relayed, 0u) << c.what;
  }
  // The same through the socket, where the receiving threads see it.
  LoopbackSocket outsider;
  for (auto& c : cases) {
    if (c.bytes.empty()) continue;
    ASSERT_TRUE(outsider.send(c.bytes, ep(pair.b.endpoint()))) << c.what;
  }
  // Once the last one is counted all are (one socket, one order).
  ASSERT_TRUE(outsider.send(Bytes8{7, 7, 7}, ep(pair.b.endpoint())));
  auto total = [&] {
    auto c = pair.b.engine->datagramCounts();
    return c.droppedUnknown + c.droppedChannelData;
  };
  // Each case once more (but the empty one, which a socket does not send), and the last one.
  std::uint64_t want = 2 * (unknown + channel);
  for (int i = 0; i < 2000 && total() < want; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(total(), want);
  EXPECT_EQ(pair.b.engine->datagramCounts().relayed, 0u);
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 50));
  Pair::expectCrosses(pair.b, pair.a, ipv4Packet("10.0.0.2", "10.0.0.1", 60));
  EXPECT_FALSE(pair.b.tun->takeWritten(50ms).has_value());
  std::lock_guard l(seen.mu);
  EXPECT_TRUE(seen.messages.empty());
}

// A sender index that reads as the STUN cookie is chance, and the handshake is WireGuard's.
TEST(EngineDemux, InitiationWithTheCookieAsSenderIndexIsWireGuard) {
  FakeClock clock;
  Node n(&clock);
  LoopbackSocket socket;
  ScriptedPeer peer(n, socket);
  StunSeen seen;
  n.engine->setStunHandler(seen.handler());
  peer.nextIndex = 0x42A41221;  // little-endian on the wire: 21 12 a4 42
  auto s = peer.initiate(n, wallOf(clock));
  EXPECT_EQ(s.ourIndex, 0x42A41221u);
  EXPECT_NE(s.theirIndex, 0u) << "no response";
  peer.send(n, s, ipv4Packet("10.0.0.2", "10.0.0.1", 30), true);
  auto got = n.tun->takeWritten(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ipv4Packet("10.0.0.2", "10.0.0.1", 30));
  auto counts = n.engine->datagramCounts();
  EXPECT_EQ(counts.stun, 0u);
  EXPECT_EQ(counts.droppedUnknown, 0u);
  std::lock_guard l(seen.mu);
  EXPECT_TRUE(seen.messages.empty());
}

TEST(EngineDemux, RelayChannelTablesAreCheckedWhole) {
  FakeClock clock;
  Node n(&clock);
  const Endpoint relay = ep("127.0.0.1:3478"), peer = ep("127.77.0.1:40000");
  ASSERT_TRUE(n.engine->setRelayChannels({{relay, 0x4001, peer}}));
  struct Case {
    const char* what;
    std::vector<RelayChannel> table;
  } cases[] = {
      {"channel below the range", {{relay, 0x3FFF, peer}}},
      {"channel above the range", {{relay, 0x5000, peer}}},
      {"no relay address", {{Endpoint{}, 0x4001, peer}}},
      {"relay port 0", {{ep("127.0.0.1:0"), 0x4001, peer}}},
      {"no peer address", {{relay, 0x4001, Endpoint{}}}},
      {"peer on two channels", {{relay, 0x4001, peer}, {relay, 0x4002, peer}}},
      {"channel given twice", {{relay, 0x4001, peer}, {relay, 0x4001, ep("127.77.0.2:40000")}}},
      {"peer that is a relay", {{relay, 0x4001, peer}, {peer, 0x4002, ep("127.77.0.2:40000")}}},
  };
  for (auto& c : cases) {
    auto s = n.engine->setRelayChannels(c.table);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().code(), EINVAL) << c.what;
    EXPECT_NE(s.error().message().find("relay channels: "), std::string::npos) << c.what;
  }
  // The first table stands: its channel is known (its content is no WireGuard), another is not.
  Bytes8 onKnown = channelData(0x4001, Bytes8(40, 9)), onOther = channelData(0x4002, Bytes8(40, 9));
  n.engine->receiveDatagram(onKnown, relay);
  n.engine->receiveDatagram(onOther, relay);
  EXPECT_EQ(n.engine->datagramCounts().droppedUnknown, 1u);
  EXPECT_EQ(n.engine->datagramCounts().droppedChannelData, 1u);
  // An empty table forgets every channel.
  ASSERT_TRUE(n.engine->setRelayChannels({}));
  n.engine->receiveDatagram(onKnown, relay);
  EXPECT_EQ(n.engine->datagramCounts().droppedChannelData, 2u);
}

// Two engines that only know each other by relayed addresses: handshake and pings go through
// the relay; the relayed address of one changes (a new allocation) and the other roams to
// it; then a direct path answers and both leave the relay, as they would roam between any
// two addresses.
TEST(EngineDemux, PeersTalkThroughARelayAndRoam) {
  RelayedPair relayed;
  relayed.configure();
  Pair& pair = relayed.pair;
  TestRelay& relay = relayed.relay;
  const Endpoint &relayedA = relayed.relayedA, &relayedB = relayed.relayedB;
  const Endpoint &directA = relayed.directA, &directB = relayed.directB;
  const Endpoint relayedA2 = ep("127.77.0.1:40003");

  for (std::size_t size : {0u, 40u, 1200u}) {
    Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", size));
    Pair::expectCrosses(pair.b, pair.a, ipv4Packet("10.0.0.2", "10.0.0.1", size, 0x21));
  }
  EXPECT_NE(getValue(pair.a.get(), "last_handshake_time_sec", 0), "0");
  EXPECT_EQ(getValue(pair.a.get(), "endpoint", 0), formatEndpoint(relayedB));
  EXPECT_EQ(getValue(pair.b.get(), "endpoint", 0), formatEndpoint(relayedA));
  // Handshake (2) and six packets, every one relayed; the relay saw them all.
  EXPECT_GE(pair.a.engine->datagramCounts().relayed + pair.b.engine->datagramCounts().relayed, 8u);
  EXPECT_GE(relay.moved.load(), 8);
  // Byte counts are WireGuard's, as if direct: what one sent the other received.
  auto settled = [&] {
    return getValue(pair.a.get(), "tx_bytes", 0) == getValue(pair.b.get(), "rx_bytes", 0) &&
           getValue(pair.b.get(), "tx_bytes", 0) == getValue(pair.a.get(), "rx_bytes", 0);
  };
  for (int i = 0; i < 2000 && !settled(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(settled());

  // A gets a new allocation: B learns its channel for it, and the relay now hands A's data to
  // B on that one. B follows the source, as with any roaming peer.
  ASSERT_TRUE(pair.b.engine->setRelayChannels({{relay.self, 0x4002, relayedA}, {relay.self, 0x4003, relayedA2}}));
  relay.route(directA, 0x4001, directB, 0x4003);
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 70));
  EXPECT_EQ(getValue(pair.b.get(), "endpoint", 0), formatEndpoint(relayedA2));
  Pair::expectCrosses(pair.b, pair.a, ipv4Packet("10.0.0.2", "10.0.0.1", 80));

  // A direct path: A sends straight to B, B roams to A's own address and answers there.
  int movedBefore = relay.moved.load();
  ASSERT_TRUE(pair.a.engine->set("public_key=" + keyHex(pair.b.pub) + "\nendpoint=" + formatEndpoint(directB) + "\n"));
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 90));
  EXPECT_EQ(getValue(pair.b.get(), "endpoint", 0), formatEndpoint(directA));
  Pair::expectCrosses(pair.b, pair.a, ipv4Packet("10.0.0.2", "10.0.0.1", 100));
  EXPECT_EQ(getValue(pair.a.get(), "endpoint", 0), formatEndpoint(directB));
  EXPECT_EQ(relay.moved.load(), movedBefore);
  EXPECT_EQ(pair.a.engine->datagramCounts().droppedChannelData + pair.b.engine->datagramCounts().droppedChannelData,
            0u);
}

}  // namespace
}  // namespace korvane::engine
