// The Wintun packet device and the whole engine on Windows, under Wine: the test build's
// stand-in wintun.dll (beside this program) plays the driver, the Winsock binding carries a
// real WireGuard session over loopback to a second engine that answers pings.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/engine_test_util.h"
#include "engine/tun/tun.h"
#include "engine/tun/windows/wintun_test_util.h"

namespace korvane::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(WintunDevice, AdapterRingsBatchesAndClose) {
  const auto& s = Standin::get();
  auto tun = createTun("korvane0", 1280);
  ASSERT_TRUE(tun) << tun.error().message();
  WCHAR type[32] = {};
  DWORD capacity = 0;
  ASSERT_TRUE(s.info(L"korvane0", type, 32, &capacity));
  EXPECT_STREQ(type, L"WireGuard");
  EXPECT_EQ(capacity, 0x800000u);
  EXPECT_EQ((*tun)->mtu(), 1280);
  EXPECT_EQ((*tun)->name(), "korvane0");

  // Everything queued comes out in one read, in order, at the offset asked for.
  for (std::uint16_t i = 0; i < 40; ++i) {
    auto p = icmpEcho("10.9.0.1", "10.9.0.2", 8, i, i);
    ASSERT_TRUE(s.inject(L"korvane0", p.data(), DWORD(p.size())));
  }
  std::vector<std::vector<std::uint8_t>> storage(64, std::vector<std::uint8_t>(2000));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(64);
  auto n = (*tun)->read(bufs, sizes, 16);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(*n, 40u);
  for (std::uint16_t i = 0; i < 40; ++i) {
    auto want = icmpEcho("10.9.0.1", "10.9.0.2", 8, i, i);
    ASSERT_EQ(sizes[i], want.size());
    EXPECT_EQ(std::vector<std::uint8_t>(bufs[i].begin() + 16, bufs[i].begin() + 16 + sizes[i]), want);
  }

  // A packet larger than its buffer is dropped whole; the next one still comes.
  auto big = icmpEcho("10.9.0.1", "10.9.0.2", 8, 90, 3000), small = icmpEcho("10.9.0.1", "10.9.0.2", 8, 91, 10);
  ASSERT_TRUE(s.inject(L"korvane0", big.data(), DWORD(big.size())));
  ASSERT_TRUE(s.inject(L"korvane0", small.data(), DWORD(small.size())));
  n = (*tun)->read(bufs, sizes, 16);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(bufs[0].begin() + 16, bufs[0].begin() + 16 + sizes[0]), small);

  // Written packets reach the system in order.
  auto a = icmpEcho("10.9.0.2", "10.9.0.1", 0, 1, 100), b = icmpEcho("10.9.0.2", "10.9.0.1", 0, 2, 5);
  std::vector<std::span<const std::uint8_t>> out{a, b};
  ASSERT_TRUE((*tun)->write(out));
  EXPECT_EQ(s.takeFrom(L"korvane0", 5s), a);
  EXPECT_EQ(s.takeFrom(L"korvane0", 5s), b);

  // A reader blocked on an empty ring wakes when the device closes; closing twice is harmless
  // and the adapter is gone with the first close.
  std::thread reader([&] {
    auto r = (*tun)->read(bufs, sizes, 0);
    EXPECT_FALSE(r);
  });
  (*tun)->close();
  reader.join();
  (*tun)->close();
  EXPECT_FALSE(s.info(L"korvane0", nullptr, 0, nullptr));
  EXPECT_FALSE((*tun)->write(out));
}

TEST(WintunDevice, AFullSendRingDropsWhatDoesNotFitAndRecovers) {
  const auto& s = Standin::get();
  auto tun = createTun("korvane-full", 1280);
  ASSERT_TRUE(tun) << tun.error().message();
  // Nobody takes packets: the 8 MiB ring holds 8 MiB / (1280 + 4) of them; the rest are
  // dropped without an error or a wait.
  auto p = icmpEcho("10.9.0.2", "10.9.0.1", 0, 7, 1280 - 28);
  ASSERT_EQ(p.size(), 1280u);
  std::vector<std::span<const std::uint8_t>> batch(500, std::span<const std::uint8_t>(p));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE((*tun)->write(batch));
  std::size_t taken = 0;
  while (!s.takeFrom(L"korvane-full", 0ms).empty()) ++taken;
  EXPECT_EQ(taken, 0x800000u / 1284u);
  // Drained, the ring takes packets again.
  ASSERT_TRUE((*tun)->write(std::span(batch).first(3)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.takeFrom(L"korvane-full", 5s), p);
  (*tun)->close();
}

// An engine on the Wintun device and another on a memory device that answers pings like a
// host would; both over Winsock on loopback.
struct WindowsPair {
  FakeClock clock;
  std::shared_ptr<TunDevice> tun;
  std::unique_ptr<Engine> engine;
  Key priv = generatePrivateKey();
  Node peer{&clock};
  std::jthread echo;
  std::mutex mu;
  std::condition_variable cv;
  bool deviceGone = false;  // guarded by mu

  void start(const char* adapter) {
    auto t = createTun(adapter, 1280);
    ASSERT_TRUE(t) << t.error().message();
    tun = *t;
    EngineOptions options;
    options.clock = clock.clock();
    options.wallClock = clock.wallClock();
    options.onDeviceGone = [this] {
      std::lock_guard l(mu);
      deviceGone = true;
      cv.notify_all();
    };
    engine = Engine::create(tun, options);
    ASSERT_TRUE(engine->set("private_key=" + keyHex(priv) + "\nlisten_port=0\n"));
    ASSERT_TRUE(engine->up());
    const std::string port = getValue(engine->get().value(), "listen_port");
    ASSERT_TRUE(peer.engine->set("public_key=" + keyHex(derivePublicKey(priv)) + "\nendpoint=127.0.0.1:" + port +
                                 "\nallowed_ip=10.9.0.1/32\n"));
    ASSERT_TRUE(engine->set("public_key=" + keyHex(peer.pub) + "\nendpoint=" + peer.endpoint() +
                            "\nallowed_ip=10.9.0.2/32\n"));
    echo = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto p = peer.tun->takeWritten(100ms);
        if (p && p->size() >= 28 && (*p)[9] == 1 && (*p)[20] == 8) peer.tun->inject(echoReplyTo(*p));
      }
    });
  }
  ~WindowsPair() {
    echo = {};
    if (engine) engine->close();
    if (tun) tun->close();
  }
  // Hands an echo request to the adapter and expects the reply back out of it.
  void expectPingAnswered(const wchar_t* adapter, std::uint16_t seq, std::size_t payload) {
    const auto& s = Standin::get();
    auto request = icmpEcho("10.9.0.1", "10.9.0.2", 8, seq, payload);
    ASSERT_TRUE(s.inject(adapter, request.data(), DWORD(request.size())));
    auto reply = s.takeFrom(adapter, 10s);
    ASSERT_FALSE(reply.empty()) << "no answer to echo request " << seq;
    EXPECT_EQ(reply, echoReplyTo(request));
  }
};

TEST(WindowsEngine, PingsCrossAWireGuardSessionOverWinsock) {
  WindowsPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start("korvane0"));
  for (std::uint16_t seq = 0; seq < 20; ++seq) ASSERT_NO_FATAL_FAILURE(pair.expectPingAnswered(L"korvane0", seq, 56 + seq * 60));

  // What one side sent the other received (handshake included), in both directions; a
  // sender counts a datagram once its send call returned, so wait for the numbers to meet.
  std::string mine, theirs;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    mine = pair.engine->get().value();
    theirs = pair.peer.get();
    if (getValue(mine, "tx_bytes", 0) == getValue(theirs, "rx_bytes", 0) &&
        getValue(mine, "rx_bytes", 0) == getValue(theirs, "tx_bytes", 0))
      break;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(getValue(mine, "tx_bytes", 0), getValue(theirs, "rx_bytes", 0));
  EXPECT_EQ(getValue(mine, "rx_bytes", 0), getValue(theirs, "tx_bytes", 0));
  EXPECT_GT(std::stoull(getValue(mine, "rx_bytes", 0)), 20u * 56u);
  const std::string firstHandshake = getValue(mine, "last_handshake_time_sec", 0);
  EXPECT_NE(firstHandshake, "0");

  // Past rekey-after-time by the moved clock: the next ping starts a new handshake and is
  // still answered.
  for (int round = 1; round <= 3; ++round) {
    pair.clock.advance(125s);
    for (std::uint16_t seq = 0; seq < 5; ++seq)
      ASSERT_NO_FATAL_FAILURE(pair.expectPingAnswered(L"korvane0", std::uint16_t(100 * round + seq), 64));
    pair.engine->runTimers();
    pair.peer.engine->runTimers();
  }
  EXPECT_GE(std::stoll(getValue(pair.engine->get().value(), "last_handshake_time_sec", 0)),
            std::stoll(firstHandshake) + 3 * 125);
}

TEST(WindowsEngine, AnEndedSessionTellsTheOwnerTheDeviceIsGone) {
  WindowsPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start("korvane-gone"));
  ASSERT_NO_FATAL_FAILURE(pair.expectPingAnswered(L"korvane-gone", 1, 32));
  ASSERT_TRUE(Standin::get().end(L"korvane-gone"));
  std::unique_lock l(pair.mu);
  EXPECT_TRUE(pair.cv.wait_for(l, 20s, [&] { return pair.deviceGone; }));
}

}  // namespace
}  // namespace korvane::engine
