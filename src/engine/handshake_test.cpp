// The engine against a peer scripted message by message, for orders of events that two real
// engines only reach by chance (crossing handshakes).
#include <thread>

#include <gtest/gtest.h>

#include "engine/device.h"
#include "engine/engine_test_util.h"

namespace korvane::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A response that arrives while an unconfirmed "next" keypair waits must not strand the
// current keypair: once every session has expired, no keypair is left holding keys.
TEST(EngineHandshake, CrossingHandshakeLeavesNoKeypairBehind) {
  FakeClock clock;
  {
    Node node(&clock);
    LoopbackSocket socket;
    ScriptedPeer peer(node, socket);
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
