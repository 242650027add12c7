// The Windows side of the Linux interoperability run (run.sh): our engine on the stand-in
// Wintun adapter and the Winsock binding, talking WireGuard over loopback to a korvane-wg on
// Linux whose TUN device sits in a network namespace of the run's own, where the kernel
// answers pings. Configured by the environment the script sets:
//   KORVANE_INTEROP_PRIVATE_KEY, KORVANE_INTEROP_PEER_KEY   hex keys
//   KORVANE_INTEROP_PEER                                    the peer's 127.0.0.1:port
// Prints "counters rx=<n> tx=<n>" last, for the script to compare with the peer's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "engine/engine_test_util.h"
#include "engine/tun/windows/wintun_test_util.h"

namespace korvane::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Hands an echo request for the peer's address to the adapter and expects the kernel's reply.
// While none comes, `tick` moves our clock on as real time would (a handshake the peer refused,
// say because it came too soon after the last one, is sent again after the rekey timeout).
void expectPingAnswered(std::uint16_t seq, std::size_t payload, const std::function<void()>& tick) {
  const auto& s = Standin::get();
  auto request = icmpEcho("10.77.0.1", "10.77.0.2", 8, seq, payload);
  ASSERT_TRUE(s.inject(L"korvane0", request.data(), DWORD(request.size())));
  for (int waited = 0; waited < 30;) {
    auto reply = s.takeFrom(L"korvane0", 1s);
    if (reply.empty()) {
      ++waited;
      tick();
      continue;
    }
    // The kernel may also send its own packets (router solicitations, ...): look for ours.
    if (reply.size() >= 28 && reply[9] == 1 && reply[20] == 0 && reply[26] == (seq >> 8) && reply[27] == (seq & 0xff)) {
      EXPECT_EQ(reply.size(), request.size());
      EXPECT_TRUE(std::equal(reply.begin() + 28, reply.end(), request.begin() + 28)) << "echo data differs";
      return;
    }
  }
  FAIL() << "no answer to echo request " << seq << " of " << payload << " bytes";
}

TEST(LinuxPeer, PingsHandshakesAndCounters) {
  const std::string key = env("KORVANE_INTEROP_PRIVATE_KEY"), peerKey = env("KORVANE_INTEROP_PEER_KEY"),
                    peer = env("KORVANE_INTEROP_PEER");
  ASSERT_FALSE(key.empty() || peerKey.empty() || peer.empty()) << "run by tests/windows/interop/run.sh";
  auto tun = createTun("korvane0", 1280);
  ASSERT_TRUE(tun) << tun.error().message();
  FakeClock clock;
  EngineOptions options;
  options.clock = clock.clock();
  options.wallClock = clock.wallClock();
  auto engine = Engine::create(*tun, options);
  ASSERT_TRUE(engine->set("private_key=" + key + "\nlisten_port=0\nreplace_peers=true\npublic_key=" + peerKey +
                          "\nendpoint=" + peer + "\nallowed_ip=10.77.0.2/32\n"));
  ASSERT_TRUE(engine->up());
  auto tick = [&] {
    clock.advance(6s);
    engine->runTimers();
  };

  // Handshake on the first ping, then data both ways, sizes up to the MTU.
  for (std::uint16_t seq = 0; seq < 20; ++seq) ASSERT_NO_FATAL_FAILURE(expectPingAnswered(seq, 8 + seq * 65, tick));
  const long long first = std::stoll(getValue(engine->get().value(), "last_handshake_time_sec", 0));
  EXPECT_GT(first, 0);

  // Past reject-after-time by our moved clock: the old keys are dead here, so the next pings
  // are answered only if a new handshake with the Linux peer completes.
  auto lastHandshake = std::chrono::steady_clock::now();
  for (int round = 1; round <= 2; ++round) {
    // The peer's clock is real: it refuses an initiation that follows the last one within
    // 20 ms (a flood), and a refused one would be counted on our side only.
    while (std::chrono::steady_clock::now() - lastHandshake < 50ms) std::this_thread::sleep_for(1ms);
    clock.advance(185s);
    engine->runTimers();
    for (std::uint16_t seq = 0; seq < 3; ++seq)
      ASSERT_NO_FATAL_FAILURE(expectPingAnswered(std::uint16_t(1000 * round + seq), 56, tick));
    lastHandshake = std::chrono::steady_clock::now();
  }
  EXPECT_GE(std::stoll(getValue(engine->get().value(), "last_handshake_time_sec", 0)), first + 2 * 185);

  // Quiet now; the peer's counters are read after we are gone.
  engine->down();
  auto text = engine->get().value();
  std::printf("counters rx=%s tx=%s\n", getValue(text, "rx_bytes", 0).c_str(), getValue(text, "tx_bytes", 0).c_str());
  engine->close();
}

}  // namespace
}  // namespace korvane::engine
