// The engine against a peer scripted message by message, for orders of events that two real
// engines only reach by chance (crossing handshakes).
#include <thread>

#include <gtest/gtest.h>

#include "engine/cookie.h"
#include "engine/device.h"
#include "engine/engine_test_util.h"
#include "engine/noise.h"

namespace korvane::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The far side of the tunnel, 10.0.0.2, speaking from a loopback UDP socket.
struct ScriptedPeer : LoopbackSocket {
  StaticIdentity id;
  CookieGenerator macs;
  Endpoint self = *parseEndpoint("127.0.0.1:" + std::to_string(port));
  std::uint32_t nextIndex = 1;

  explicit ScriptedPeer(Node& engine) {
    id.privateKey = generatePrivateKey();
    id.publicKey = derivePublicKey(id.privateKey);
    id.present = true;
    macs.init(engine.pub);
    EXPECT_TRUE(engine.engine->set("public_key=" + keyHex(id.publicKey) + "\nendpoint=" + formatEndpoint(self) +
                                   "\nallowed_ip=10.0.0.2/32\n"));
  }

  // The next message of `type` the engine sends us; others are skipped.
  std::vector<std::uint8_t> await(std::uint8_t type) {
    while (auto d = receive(10s)) {
      if (!d->empty() && (*d)[0] == type) return *d;
    }
    ADD_FAILURE() << "no message of type " << int(type);
    return {};
  }

  struct Session {
    SessionKeys keys;
    std::uint32_t theirIndex = 0;
    std::uint64_t counter = 0;
  };

  // We initiate; the engine answers with a response.
  Session initiate(Node& engine, Time wall) {
    Handshake hs;
    std::vector<std::uint8_t> msg(kInitiationSize);
    EXPECT_TRUE(createInitiation(msg.data(), hs, id, engine.pub, nextIndex++, wall));
    macs.addMacs(msg.data(), kInitiationMac1, wall);
    engine.engine->receiveDatagram(msg, self);
    auto resp = await(kResponse);
    Session s;
    if (resp.size() != kResponseSize) return s;
    EXPECT_TRUE(consumeResponse(resp.data(), hs, id, engine.pub, Key{}, s.keys));
    s.theirIndex = getLe32(resp.data() + 4);
    return s;
  }

  // The engine initiated; we answer.
  Session respond(Node& engine, Time wall) {
    auto init = await(kInitiation);
    Session s;
    if (init.size() != kInitiationSize) return s;
    Handshake hs;
    EXPECT_TRUE(consumeInitiation(init.data(), hs, id));
    std::vector<std::uint8_t> msg(kResponseSize);
    EXPECT_TRUE(createResponse(msg.data(), hs, Key{}, nextIndex++, s.keys));
    macs.addMacs(msg.data(), kResponseMac1, wall);
    s.theirIndex = getLe32(init.data() + 4);
    engine.engine->receiveDatagram(msg, self);
    return s;
  }

  // A transport message on `s` carrying `packet` (empty: a keepalive).
  void send(Node& engine, Session& s, std::vector<std::uint8_t> packet, bool asInitiator) {
    std::vector<std::uint8_t> msg(kTransportHeaderSize + packet.size() + kTagSize);
    msg[0] = kTransport;
    putLe32(msg.data() + 4, s.theirIndex);
    putLe64(msg.data() + 8, s.counter);
    aeadSeal(msg.data() + kTransportHeaderSize, asInitiator ? s.keys.send : s.keys.receive, s.counter++,
             Bytes(packet.data(), packet.size()), {});
    engine.engine->receiveDatagram(msg, self);
  }
};

Time wallOf(FakeClock& c) { return Time(Duration(c.wallNs.load())); }

// A response that arrives while an unconfirmed "next" keypair waits must not strand the
// current keypair: once every session has expired, no keypair is left holding keys.
TEST(EngineHandshake, CrossingHandshakeLeavesNoKeypairBehind) {
  FakeClock clock;
  {
    Node node(&clock);
    ScriptedPeer peer(node);
    auto first = peer.initiate(node, wallOf(clock));
    peer.send(node, first, {}, true);  // confirms it: it becomes the engine's current keypair
    clock.advance(170s);
    auto second = peer.initiate(node, wallOf(clock));  // unconfirmed: the engine's next keypair
    ASSERT_NE(second.theirIndex, 0u);
    clock.advance(15s);  // the current keypair is too old to send with
    node.tun->inject(ipv4Packet("10.0.0.1", "10.0.0.2", 20));
    auto third = peer.respond(node, wallOf(clock));
    ASSERT_NE(third.theirIndex, 0u);
    // The staged packet goes out on the new session.
    auto data = peer.await(kTransport);
    EXPECT_EQ(getLe32(data.data() + 4), 1u + 2u);

    clock.advance(3 * kRejectAfterTime + 10s);
    node.engine->runTimers();
    for (int i = 0; i < 2000 && Keypair::live.load() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(Keypair::live.load(), 0);
  }
  EXPECT_EQ(Keypair::live.load(), 0);
}

}  // namespace
}  // namespace korvane::engine
