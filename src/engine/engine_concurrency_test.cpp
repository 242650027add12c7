// Reconfiguration, down and up while packets flow in both directions; run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "engine/engine_test_util.h"

namespace korvane::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(EngineConcurrency, ReconfigureAndCycleWhileTrafficFlows) {
  Pair pair;
  pair.configure("persistent_keepalive_interval=1\n");
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 10));

  std::atomic<bool> stop{false};
  std::jthread senderA([&] {
    for (int i = 0; !stop.load(); ++i) {
      pair.a.tun->inject(ipv4Packet("10.0.0.1", "10.0.0.2", std::size_t(i % 1200)));
      if (i % 32 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::jthread senderB([&] {
    for (int i = 0; !stop.load(); ++i) {
      pair.b.tun->inject(ipv6Packet("fd00::2", "fd00::1", std::size_t(i % 1000)));
      if (i % 32 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::jthread drain([&] {
    while (!stop.load()) {
      pair.a.tun->takeWritten(1ms);
      pair.b.tun->takeWritten(1ms);
    }
  });
  std::jthread timers([&] {
    while (!stop.load()) {
      pair.clock.advance(700ms);
      pair.a.engine->runTimers();
      pair.b.engine->runTimers();
      std::this_thread::sleep_for(2ms);
    }
  });
  // Declared after the threads so that an early return from a failed assertion stops them
  // before they are joined.
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop.store(true); }
  } stopOnExit{stop};
  Key extra = derivePublicKey(generatePrivateKey());
  for (int round = 0; round < 25; ++round) {
    ASSERT_TRUE(pair.b.engine->down());
    ASSERT_TRUE(pair.b.engine->up());
    ASSERT_TRUE(pair.a.engine->set("public_key=" + keyHex(pair.b.pub) +
                                   "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"));
    ASSERT_TRUE(pair.a.engine->set("public_key=" + keyHex(extra) + "\nallowed_ip=10.0.0.50/32\n"));
    ASSERT_TRUE(pair.a.engine->set("public_key=" + keyHex(extra) + "\nremove=true\n"));
    ASSERT_TRUE(pair.b.engine->get());
    if (round % 5 == 0) {
      ASSERT_TRUE(pair.b.engine->set("listen_port=0\n"));
      pair.b.port = std::uint16_t(std::stoi(getValue(pair.b.get(), "listen_port")));
      ASSERT_TRUE(pair.a.engine->set("public_key=" + keyHex(pair.b.pub) + "\nendpoint=" + pair.b.endpoint() + "\n"));
    }
    std::this_thread::sleep_for(3ms);
  }
  stop.store(true);
  senderA.join();
  senderB.join();
  drain.join();
  timers.join();
  while (pair.b.tun->takeWritten(100ms)) {
  }
  while (pair.a.tun->takeWritten(1ms)) {
  }
  // After the storm the tunnel works both ways again. Sessions one side dropped (B went
  // down) are only noticed by timers, so time keeps moving here as it would for real.
  auto crossesSoon = [&](Node& from, Node& to, const std::vector<std::uint8_t>& p) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      from.tun->inject(p);
      while (auto got = to.tun->takeWritten(attempt ? 2000ms : 500ms)) {
        if (*got == p) return true;
      }
      pair.clock.advance(6s);
      pair.a.engine->runTimers();
      pair.b.engine->runTimers();
    }
    return false;
  };
  EXPECT_TRUE(crossesSoon(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 333)));
  EXPECT_TRUE(crossesSoon(pair.b, pair.a, ipv6Packet("fd00::2", "fd00::1", 333)));
}

// A set of 10,000 peers (all new, replacing the 10,000 of the set before) while packets go
// through a live session: the packet path reads its own snapshot of the configuration, so
// no packet waits for a set. The bound is loose, for a loaded machine and the sanitizers;
// tests/bench/tunnel-apply has the figures.
TEST(EngineConcurrency, LargeSetsLeavePingsAlone) {
  using Clock = std::chrono::steady_clock;
  Pair pair;
  pair.configure();
  auto probe = ipv4Packet("10.0.0.1", "10.0.0.2", 56);
  Pair::expectCrosses(pair.a, pair.b, probe);
  auto ping = [&] {
    auto t0 = Clock::now();
    pair.a.tun->inject(probe);
    EXPECT_TRUE(pair.b.tun->takeWritten(10s).has_value());
    return Clock::now() - t0;
  };
  Clock::duration idleMax{};
  for (int i = 0; i < 300; ++i) idleMax = std::max(idleMax, ping());

  constexpr int kPeers = 10000, kRounds = 3;
  std::mt19937_64 rng(7);
  std::vector<std::vector<Key>> keys(kRounds);
  std::vector<std::string> texts(kRounds);
  for (std::size_t r = 0; r < kRounds; ++r) {
    for (std::size_t i = 0; i < kPeers; ++i) {
      Key k;
      for (auto& byte : k) byte = std::uint8_t(rng());
      keys[r].push_back(k);
      if (r > 0) texts[r] += "public_key=" + keyHex(keys[r - 1][i]) + "\nremove=true\n";
      char v6[48];
      std::snprintf(v6, sizeof v6, "fd00:%x::%x/128", unsigned(r + 1), unsigned(i + 1));
      texts[r] += "public_key=" + keyHex(k) + "\nendpoint=127.0.0.1:9\nallowed_ip=10." + std::to_string(64 + r) + "." +
                  std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32\nallowed_ip=" + v6 + "\n";
    }
  }
  std::atomic<bool> done{false};
  std::vector<Clock::duration> setTimes;
  std::jthread setter([&] {
    for (const auto& text : texts) {
      auto t0 = Clock::now();
      auto s = pair.a.engine->set(text);
      EXPECT_TRUE(s) << s.error().message();
      setTimes.push_back(Clock::now() - t0);
    }
    done.store(true);
  });
  Clock::duration busyMax{};
  int pings = 0;
  while (!done.load()) {
    busyMax = std::max(busyMax, ping());
    ++pings;
  }
  setter.join();
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("idle ping max %.2f ms; %d pings during %d sets of %d peers (%.0f ms each at most): max %.2f ms\n",
              ms(idleMax), pings, kRounds, kPeers, ms(*std::max_element(setTimes.begin(), setTimes.end())),
              ms(busyMax));
  // The last set's peers and B are left.
  std::string got = pair.a.get();
  EXPECT_NE(getValue(got, "public_key", kPeers), "");
  EXPECT_EQ(getValue(got, "public_key", kPeers + 1), "");
  EXPECT_GT(pings, kRounds);
  // A ping that waited for a set would take about as long as the set; a loaded machine slows
  // the sets as much as the pings, so half the shortest set is a bound that holds there too.
  auto shortest = *std::min_element(setTimes.begin(), setTimes.end());
  EXPECT_LT(busyMax, std::max<Clock::duration>({4 * idleMax, 50ms, shortest / 2}));
  Pair::expectCrosses(pair.a, pair.b, probe);
}

// Several workers seal and open batches side by side; what they carry must still leave in
// the order it came, or a TCP stream through the tunnel would see reordering.
TEST(EngineConcurrency, PacketsKeepTheirOrderThroughTheWorkers) {
  Pair pair;
  pair.configure();
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 10));
  constexpr int kPackets = 6000;
  std::jthread sender([&] {
    for (int i = 0; i < kPackets; ++i) {
      auto p = ipv4Packet("10.0.0.1", "10.0.0.2", 64 + std::size_t(i % 512));
      p[20] = std::uint8_t(i >> 8);
      p[21] = std::uint8_t(i);
      pair.a.tun->inject(std::move(p));
    }
  });
  int last = -1, received = 0;
  while (auto got = pair.b.tun->takeWritten(received < kPackets / 2 ? 10s : 1s)) {
    int index = (*got)[20] << 8 | (*got)[21];
    ASSERT_GT(index, last) << "packet " << index << " came after " << last;
    last = index;
    if (++received == kPackets) break;
  }
  // Loopback may drop a few under load; order is what this checks.
  EXPECT_GT(received, kPackets / 2);
}

// The channel table and the STUN handler replaced over and over while relayed traffic and
// STUN messages arrive: the packet path reads the snapshot it took, so no packet of the
// channel every table keeps is lost, and a handler replaced during its call lives to its end.
TEST(EngineConcurrency, RelayTableAndStunHandlerChangeUnderRelayedTraffic) {
  RelayedPair relayed;
  relayed.configure();
  Pair& pair = relayed.pair;
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 10));

  std::atomic<bool> stop{false};
  std::atomic<int> handled{0};
  std::jthread changer([&] {
    std::vector<RelayChannel> base{{relayed.relay.self, 0x4001, relayed.relayedB}};
    auto wide = base;
    for (std::uint16_t i = 0; i < 64; ++i)
      wide.push_back({relayed.relay.self, std::uint16_t(0x4100 + i),
                      *parseEndpoint("127.78.0.1:" + std::to_string(41000 + i))});
    for (int i = 0; !stop.load(); ++i) {
      EXPECT_TRUE(pair.a.engine->setRelayChannels(i % 2 ? wide : base));
      if (i % 3 == 0) {
        pair.a.engine->setStunHandler({});
      } else {
        // The state it uses lives as long as the engine's last call of it.
        auto alive = std::make_shared<int>(i);
        pair.a.engine->setStunHandler([alive, &handled](std::span<const std::uint8_t> m, const Endpoint&) {
          if (!m.empty() && *alive >= 0) handled.fetch_add(1);
        });
      }
      std::this_thread::yield();
    }
  });
  LoopbackSocket stunSource;
  std::jthread stun([&] {
    std::vector<std::uint8_t> request(20, 0);
    request[1] = 1;
    request[4] = 0x21, request[5] = 0x12, request[6] = 0xA4, request[7] = 0x42;
    while (!stop.load()) {
      stunSource.send(request, *parseEndpoint(pair.a.endpoint()));
      std::this_thread::sleep_for(1ms);
    }
  });
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop.store(true); }
  } stopOnExit{stop};
  for (int i = 0; i < 150; ++i) {
    Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", std::size_t(20 + i)));
    Pair::expectCrosses(pair.b, pair.a, ipv4Packet("10.0.0.2", "10.0.0.1", std::size_t(20 + i), 0x21));
  }
  stop.store(true);
  changer.join();
  stun.join();
  EXPECT_GT(pair.a.engine->datagramCounts().stun, 0u);
  EXPECT_EQ(pair.a.engine->datagramCounts().droppedChannelData, 0u);
  EXPECT_EQ(pair.b.engine->datagramCounts().droppedChannelData, 0u);
}

// Candidate lists and the channel table replaced over and over while a relayed session carries
// traffic and the timers offer the peer its direct candidates (none of which answers): the
// offers and the lists never cost the session a packet.
TEST(EngineConcurrency, CandidatesAndChannelsChangeUnderARelayedSessionThatIsOfferedDirectPaths) {
  RelayedPair relayed;
  relayed.configure();
  Pair& pair = relayed.pair;
  Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", 10));
  Pair::expectCrosses(pair.b, pair.a, ipv4Packet("10.0.0.2", "10.0.0.1", 10));

  LoopbackSocket dead1, dead2;
  const Endpoint d1 = *parseEndpoint("127.0.0.1:" + std::to_string(dead1.port));
  const Endpoint d2 = *parseEndpoint("127.0.0.1:" + std::to_string(dead2.port));
  std::atomic<bool> stop{false};
  std::jthread changer([&] {
    std::vector<RelayChannel> base{{relayed.relay.self, 0x4001, relayed.relayedB}};
    auto wide = base;
    wide.push_back({relayed.relay.self, 0x4100, *parseEndpoint("127.78.0.1:41000")});
    for (int i = 0; !stop.load(); ++i) {
      EXPECT_TRUE(pair.a.engine->setCandidates(
          {{pair.b.pub, i % 2 ? std::vector<Endpoint>{d1, relayed.relayedB} : std::vector<Endpoint>{d2, d1, relayed.relayedB}}}));
      EXPECT_TRUE(pair.b.engine->setCandidates({{pair.a.pub, {d2, relayed.relayedA}}}));
      if (i % 5 == 0) {
        EXPECT_TRUE(pair.a.engine->setRelayChannels(i % 10 ? wide : base));
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::jthread timers([&] {
    while (!stop.load()) {
      pair.clock.advance(300ms);
      pair.a.engine->runTimers();
      pair.b.engine->runTimers();
      std::this_thread::sleep_for(2ms);
    }
  });
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop.store(true); }
  } stopOnExit{stop};
  for (int i = 0; i < 150; ++i) {
    Pair::expectCrosses(pair.a, pair.b, ipv4Packet("10.0.0.1", "10.0.0.2", std::size_t(20 + i)));
    Pair::expectCrosses(pair.b, pair.a, ipv4Packet("10.0.0.2", "10.0.0.1", std::size_t(20 + i), 0x21));
  }
  stop.store(true);
  changer.join();
  timers.join();
  // The offers went out: the dead candidates heard initiations.
  EXPECT_TRUE(dead1.receive(std::chrono::seconds(5)) || dead2.receive(std::chrono::seconds(1)));
  EXPECT_EQ(getValue(pair.a.get(), "endpoint", 0), formatEndpoint(relayed.relayedB));
}

}  // namespace
}  // namespace korvane::engine
