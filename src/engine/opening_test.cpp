// Seeking a peer on all its candidates, and moving a relayed peer to a direct path that opens.
#include <gtest/gtest.h>

#include <set>

#include "engine/datagram_kind.h"
#include "engine/device.h"
#include "engine/engine_test_util.h"

namespace korvane::engine::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Endpoint endpointOf(const LoopbackSocket& s) { return *parseEndpoint("127.0.0.1:" + std::to_string(s.port)); }

// Initiations that reached each of `sockets`, taken as the clock moves on in small steps up to
// `span` (the engine's timers run at each step).
std::vector<std::vector<std::vector<std::uint8_t>>> initiationsOver(Node& n, FakeClock& clock,
                                                                    std::vector<LoopbackSocket*> sockets,
                                                                    Duration span) {
  std::vector<std::vector<std::vector<std::uint8_t>>> got(sockets.size());
  for (Duration at{}; at <= span; at += milliseconds(20)) {
    n.engine->runTimers();
    clock.advance(milliseconds(20));
  }
  // What the timers sent left before runTimers returned; it is only still on its way here.
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    while (auto d = sockets[i]->receive(milliseconds(100)))
      if (d->size() == kInitiationSize && (*d)[0] == kInitiation) got[i].push_back(*d);
  }
  return got;
}

TEST(Opening, EveryCandidateGetsTheSameInitiationAndTheOneThatAnswersBecomesTheEndpoint) {
  FakeClock clock;
  Node a(&clock);
  LoopbackSocket dead1, dead2, live;
  ScriptedPeer peer(a, live);
  ASSERT_TRUE(a.engine->set("public_key=" + keyHex(peer.id.publicKey) + "\nendpoint=" +
                            formatEndpoint(endpointOf(dead1)) + "\n"));
  ASSERT_TRUE(a.engine->setCandidates({{peer.id.publicKey, {endpointOf(dead1), endpointOf(dead2), peer.self}}}));

  auto got = initiationsOver(a, clock, {&dead1, &dead2}, milliseconds(400));
  ASSERT_EQ(got[0].size(), 1u);
  ASSERT_EQ(got[1].size(), 1u);
  EXPECT_EQ(got[0][0], got[1][0]) << "one handshake, the same bytes to every address";

  // The live one answers the copy it got; the engine takes it as the peer's endpoint and confirms
  // the session there.
  auto s = peer.respond(a, wallOf(clock));
  auto keepalive = peer.await(kTransport);
  EXPECT_EQ(keepalive.size(), kTransportMinSize);
  EXPECT_EQ(getValue(a.get(), "endpoint", 0), formatEndpoint(peer.self));
  EXPECT_NE(getValue(a.get(), "last_handshake_time_sec", 0), "0");
  (void)s;

  // With a session the addresses are left alone: a rekey goes to the endpoint only.
  clock.advance(seconds(6));
  a.engine->runTimers();
  auto after = initiationsOver(a, clock, {&dead1, &dead2}, milliseconds(200));
  EXPECT_TRUE(after[0].empty());
  EXPECT_TRUE(after[1].empty());
}

TEST(Opening, CandidatesLearnedWhileAnInitiationWaitsGetItAtOnce) {
  FakeClock clock;
  Node a(&clock);
  LoopbackSocket first, later;
  ScriptedPeer peer(a, first);
  // A persistent keepalive sends the first initiation as the peer is set.
  ASSERT_TRUE(a.engine->set("public_key=" + keyHex(peer.id.publicKey) + "\npersistent_keepalive_interval=25\n"));
  auto sent = peer.await(kInitiation);
  ASSERT_EQ(sent.size(), kInitiationSize);
  clock.advance(seconds(1));
  ASSERT_TRUE(a.engine->setCandidates({{peer.id.publicKey, {peer.self, endpointOf(later)}}}));
  auto copy = later.receive(seconds(10));
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, sent) << "the handshake under way, not a new one";
}

TEST(Opening, InitiationsArePacedAndBoundedPerSecondThenFollowTheRetries) {
  FakeClock clock;
  Node a(&clock);
  std::vector<std::unique_ptr<LoopbackSocket>> owned;
  std::vector<LoopbackSocket*> sockets;
  for (int i = 0; i < 9; ++i) sockets.push_back(owned.emplace_back(std::make_unique<LoopbackSocket>()).get());
  Key peerKey = derivePublicKey(generatePrivateKey());
  // The endpoint is not among the candidates: nine addresses, one more than a second allows.
  ASSERT_TRUE(a.engine->set("public_key=" + keyHex(peerKey) + "\nendpoint=" + formatEndpoint(endpointOf(*sockets[8])) +
                            "\nallowed_ip=10.0.0.2/32\n"));
  std::vector<Endpoint> list;
  for (int i = 0; i < 8; ++i) list.push_back(endpointOf(*sockets[i]));
  ASSERT_TRUE(a.engine->setCandidates({{peerKey, list}}));

  auto firstSecond = initiationsOver(a, clock, sockets, milliseconds(900));
  std::size_t reached = 0;
  for (auto& g : firstSecond) {
    EXPECT_LE(g.size(), 1u);
    reached += g.size();
  }
  EXPECT_EQ(reached, 8u) << "at most eight initiations a second";
  EXPECT_EQ(firstSecond[8].size(), 1u) << "the endpoint first";
  EXPECT_TRUE(firstSecond[7].empty()) << "the last candidate waits for the next second";

  auto nextSecond = initiationsOver(a, clock, sockets, milliseconds(400));
  EXPECT_EQ(nextSecond[7].size(), 1u);

  // The retry, after REKEY_TIMEOUT, is a new handshake and goes everywhere again.
  clock.advance(seconds(5));
  auto retry = initiationsOver(a, clock, sockets, milliseconds(900));
  std::set<std::vector<std::uint8_t>> distinct;
  for (auto& g : retry)
    for (auto& m : g) distinct.insert(m);
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_FALSE(retry[8].empty());
  EXPECT_FALSE(retry[0].empty());
  EXPECT_NE(*distinct.begin(), firstSecond[8][0]);
}

TEST(Opening, BadCandidateListsAreRefusedWhole) {
  FakeClock clock;
  Node a(&clock);
  Key k = derivePublicKey(generatePrivateKey());
  ASSERT_TRUE(a.engine->set("public_key=" + keyHex(k) + "\nallowed_ip=10.0.0.2/32\n"));
  std::vector<Endpoint> nine(9);
  for (int i = 0; i < 9; ++i) nine[i] = *parseEndpoint("127.0.0.1:" + std::to_string(1000 + i));
  auto tooMany = a.engine->setCandidates({{k, nine}});
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().code(), EINVAL);
  auto zeroPort = a.engine->setCandidates({{k, {*parseEndpoint("127.0.0.1:0")}}});
  ASSERT_FALSE(zeroPort);
  EXPECT_EQ(zeroPort.error().code(), EINVAL);
  // An unknown peer is skipped (a set may have removed it a moment ago).
  EXPECT_TRUE(a.engine->setCandidates({{derivePublicKey(generatePrivateKey()), {nine[0]}}}));
}

// The same initiation reaching the responder on two paths (direct and through a relay) makes
// one session: the second copy's timestamp is no newer than the first's.
TEST(Opening, AnInitiationThatArrivesTwiceMakesOneSession) {
  FakeClock clock;
  Node b(&clock);
  LoopbackSocket direct, relayed;
  ScriptedPeer peer(b, direct);
  Handshake hs;
  std::vector<std::uint8_t> msg(kInitiationSize);
  ASSERT_TRUE(createInitiation(msg.data(), hs, peer.id, b.pub, 7, wallOf(clock)));
  peer.macs.addMacs(msg.data(), kInitiationMac1, wallOf(clock));
  const int before = Keypair::live.load();
  auto copy = msg;
  b.engine->receiveDatagram(msg, peer.self);
  auto resp = peer.await(kResponse);
  ASSERT_EQ(resp.size(), kResponseSize);
  EXPECT_EQ(Keypair::live.load(), before + 1);
  clock.advance(milliseconds(100));
  b.engine->receiveDatagram(copy, endpointOf(relayed));
  EXPECT_EQ(Keypair::live.load(), before + 1) << "a second keypair for the same initiation";
  EXPECT_EQ(getValue(b.get(), "endpoint", 0), formatEndpoint(peer.self));
  EXPECT_FALSE(relayed.receive(milliseconds(200))) << "the copy was answered";
}

// What one side sends to the gate goes on to the other, as through two NATs that know each
// other by one address; closed, it drops everything, as NATs that do not let the devices meet.
struct Gate {
  LoopbackSocket socket;
  Endpoint self = endpointOf(socket);
  Endpoint a, b;
  std::atomic<bool> open{false};
  std::atomic<int> passed{0};
  std::atomic<bool> stop{false};
  std::jthread mover{[this] {
    while (!stop.load()) {
      Endpoint from;
      auto d = socket.receive(milliseconds(20), &from);
      if (!d || !open.load()) continue;
      if (from == a && socket.send(*d, b)) passed.fetch_add(1);
      if (from == b && socket.send(*d, a)) passed.fetch_add(1);
    }
  }};
  ~Gate() {
    stop.store(true);
    mover.join();
  }
};

// Two engines talking through the relay; a direct path opens; each moves to it, and what goes
// through the relay meanwhile does not pull them back.
TEST(Opening, ARelayedPeerMovesToADirectPathThatOpensLater) {
  RelayedPair rp;
  rp.configure();
  Pair& p = rp.pair;
  Gate gate;
  gate.a = rp.directA;
  gate.b = rp.directB;
  // The session first, so that the two do not start handshakes at the same moment (each
  // would take the other's and drop its own, until the retry).
  Pair::expectCrosses(p.a, p.b, ipv4Packet("10.0.0.1", "10.0.0.2", 40));
  Pair::expectCrosses(p.b, p.a, ipv4Packet("10.0.0.2", "10.0.0.1", 40));
  ASSERT_TRUE(p.a.engine->setCandidates({{p.b.pub, {gate.self, rp.relayedB}}}));
  ASSERT_TRUE(p.b.engine->setCandidates({{p.a.pub, {gate.self, rp.relayedA}}}));
  ASSERT_EQ(getValue(p.a.get(), "endpoint", 0), formatEndpoint(rp.relayedB));
  ASSERT_EQ(getValue(p.b.get(), "endpoint", 0), formatEndpoint(rp.relayedA));

  // Closed, the offers of a direct path go nowhere and the session stays on the relay.
  p.clock.advance(seconds(4));
  p.a.engine->runTimers();
  p.b.engine->runTimers();
  Pair::expectCrosses(p.a, p.b, ipv4Packet("10.0.0.1", "10.0.0.2", 41));
  EXPECT_EQ(getValue(p.a.get(), "endpoint", 0), formatEndpoint(rp.relayedB));

  gate.open.store(true);
  bool moved = false;
  for (int i = 0; i < 100 && !moved; ++i) {
    p.clock.advance(milliseconds(200));
    p.a.engine->runTimers();
    p.b.engine->runTimers();
    std::this_thread::sleep_for(milliseconds(10));
    moved = getValue(p.a.get(), "endpoint", 0) == formatEndpoint(gate.self) &&
            getValue(p.b.get(), "endpoint", 0) == formatEndpoint(gate.self);
  }
  ASSERT_TRUE(moved) << "A at " << getValue(p.a.get(), "endpoint", 0) << ", B at "
                     << getValue(p.b.get(), "endpoint", 0);

  const int relayedBefore = rp.relay.moved.load();
  const int gateBefore = gate.passed.load();
  for (int i = 0; i < 5; ++i) {
    Pair::expectCrosses(p.a, p.b, ipv4Packet("10.0.0.1", "10.0.0.2", 50 + i));
    Pair::expectCrosses(p.b, p.a, ipv4Packet("10.0.0.2", "10.0.0.1", 50 + i));
  }
  EXPECT_GE(gate.passed.load() - gateBefore, 10);
  EXPECT_EQ(rp.relay.moved.load(), relayedBefore) << "the relay still carries their traffic";
}

// A direct endpoint that proved itself keeps its place against a relayed source for a while;
// once it has been silent that long, the relayed source takes over (the direct path died).
TEST(Opening, ARelayedSourceDoesNotDisplaceAProvedDirectEndpoint) {
  FakeClock clock;
  Node a(&clock);
  LoopbackSocket direct;
  ScriptedPeer peer(a, direct);
  const Endpoint relayedPeer = *parseEndpoint("127.77.0.9:40009");
  LoopbackSocket relaySocket;
  ASSERT_TRUE(a.engine->setRelayChannels({{endpointOf(relaySocket), 0x4003, relayedPeer}}));
  auto s = peer.initiate(a, wallOf(clock));
  peer.send(a, s, ipv4Packet("10.0.0.2", "10.0.0.1", 20), true);
  ASSERT_TRUE(a.tun->takeWritten(seconds(10)));
  ASSERT_EQ(getValue(a.get(), "endpoint", 0), formatEndpoint(peer.self));

  auto fromRelay = [&] {
    std::vector<std::uint8_t> msg(kTransportHeaderSize + kTagSize);
    msg[0] = kTransport;
    putLe32(msg.data() + 4, s.theirIndex);
    putLe64(msg.data() + 8, s.counter);
    aeadSeal(msg.data() + kTransportHeaderSize, s.keys.send, s.counter++, Bytes(msg.data() + kTransportHeaderSize, 0), {});
    a.engine->receiveDatagram(msg, relayedPeer);
  };
  clock.advance(seconds(2));
  fromRelay();
  EXPECT_EQ(getValue(a.get(), "endpoint", 0), formatEndpoint(peer.self));
  clock.advance(seconds(11));
  fromRelay();
  EXPECT_EQ(getValue(a.get(), "endpoint", 0), formatEndpoint(relayedPeer));
}

// The side that does not own the channel knows its peer's relayed address only as an address
// on the relay's host. Told the host, it too offers the peer's direct candidates, moves to one
// that answers, and keeps it against what still comes through the relay.
TEST(Opening, APeerOnARelayHostIsOfferedItsDirectCandidatesAndKeepsOneThatAnswers) {
  FakeClock clock;
  Node a(&clock);
  LoopbackSocket relayed, direct;
  ScriptedPeer peer(a, relayed);
  // The relay's host is another loopback address; the sockets take datagrams to all of them.
  peer.self = *parseEndpoint("127.0.0.3:" + std::to_string(relayed.port));
  ASSERT_TRUE(a.engine->set("public_key=" + keyHex(peer.id.publicKey) + "\nendpoint=" + formatEndpoint(peer.self) + "\n"));
  auto s = peer.initiate(a, wallOf(clock));
  peer.send(a, s, ipv4Packet("10.0.0.2", "10.0.0.1", 20), true);
  ASSERT_TRUE(a.tun->takeWritten(seconds(10)));
  ASSERT_TRUE(a.engine->setCandidates({{peer.id.publicKey, {endpointOf(direct), peer.self}}}));

  // Unknown as relayed, the address is a direct one with a session: nothing is offered.
  EXPECT_TRUE(initiationsOver(a, clock, {&direct}, seconds(4))[0].empty());

  ASSERT_TRUE(a.engine->setRelayHosts({peer.self.address}));
  auto offers = initiationsOver(a, clock, {&direct}, seconds(4));
  ASSERT_EQ(offers[0].size(), 1u) << "one offer in a probe period";

  Handshake hs;
  ASSERT_TRUE(consumeInitiation(offers[0][0].data(), hs, peer.id));
  ScriptedPeer::Session answered;
  answered.ourIndex = 77;
  answered.theirIndex = getLe32(offers[0][0].data() + 4);
  std::vector<std::uint8_t> resp(kResponseSize);
  ASSERT_TRUE(createResponse(resp.data(), hs, Key{}, answered.ourIndex, answered.keys));
  peer.macs.addMacs(resp.data(), kResponseMac1, wallOf(clock));
  a.engine->receiveDatagram(resp, endpointOf(direct));
  EXPECT_EQ(getValue(a.get(), "endpoint", 0), formatEndpoint(endpointOf(direct)));

  // Data still on its way through the relay (sent from the relayed address) is taken, and the
  // endpoint stays direct.
  clock.advance(seconds(2));
  peer.send(a, answered, ipv4Packet("10.0.0.2", "10.0.0.1", 21), true);
  ASSERT_TRUE(a.tun->takeWritten(seconds(10)));
  EXPECT_EQ(getValue(a.get(), "endpoint", 0), formatEndpoint(endpointOf(direct)));

  // No host, no relayed address: the next source is taken as roaming takes any.
  ASSERT_TRUE(a.engine->setRelayHosts({}));
  peer.send(a, answered, ipv4Packet("10.0.0.2", "10.0.0.1", 22), true);
  ASSERT_TRUE(a.tun->takeWritten(seconds(10)));
  EXPECT_EQ(getValue(a.get(), "endpoint", 0), formatEndpoint(peer.self));
}

TEST(Opening, BadRelayHostListsAreRefusedWhole) {
  FakeClock clock;
  Node a(&clock);
  const IpAddress host = parseEndpoint("127.0.0.3:1")->address;
  std::vector<IpAddress> nine(kMaxRelayHosts + 1, host);
  for (std::size_t i = 0; i < nine.size(); ++i) nine[i].bytes[3] = std::uint8_t(10 + i);
  struct Case {
    const char* what;
    std::vector<IpAddress> hosts;
  };
  for (const auto& c : std::vector<Case>{{"too many", nine}, {"no family", {host, IpAddress{}}}}) {
    auto s = a.engine->setRelayHosts(c.hosts);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().code(), EINVAL) << c.what;
  }
  EXPECT_TRUE(a.engine->setRelayHosts({host, host}));
}

// The first initiation through a relay reaches the engine before its owner has bound a channel
// to the sender (it binds one because of it), so the response goes straight to an address
// whose NAT drops it. When the channel comes the same response goes again through it, rather
// than the initiator waiting for its retry.
TEST(Opening, AResponseSentBeforeItsChannelCameGoesAgainThroughIt) {
  FakeClock clock;
  Node b(&clock);
  LoopbackSocket straight, relaySocket;
  ScriptedPeer peer(b, straight);
  Handshake hs;
  std::vector<std::uint8_t> msg(kInitiationSize);
  ASSERT_TRUE(createInitiation(msg.data(), hs, peer.id, b.pub, 9, wallOf(clock)));
  peer.macs.addMacs(msg.data(), kInitiationMac1, wallOf(clock));
  b.engine->receiveDatagram(msg, peer.self);
  auto first = peer.await(kResponse);
  ASSERT_EQ(first.size(), kResponseSize);

  clock.advance(milliseconds(30));
  ASSERT_TRUE(b.engine->setRelayChannels({{endpointOf(relaySocket), 0x4007, peer.self}}));
  auto again = relaySocket.receive(seconds(10));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), kChannelDataHeaderSize + kResponseSize);
  EXPECT_EQ((*again)[0], 0x40);
  EXPECT_EQ((*again)[1], 0x07);
  EXPECT_EQ(std::vector<std::uint8_t>(again->begin() + kChannelDataHeaderSize, again->end()), first);

  // Once: another table that keeps the channel sends nothing more.
  ASSERT_TRUE(b.engine->setRelayChannels({{endpointOf(relaySocket), 0x4007, peer.self},
                                          {endpointOf(relaySocket), 0x4008, *parseEndpoint("127.79.0.1:1")}}));
  EXPECT_FALSE(relaySocket.receive(milliseconds(200)));
}

}  // namespace
}  // namespace korvane::engine::testing
