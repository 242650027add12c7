// The driver's own watch task reading the engine while applies and teardowns come and go, and
// the driver going away under it; and moving peers on through their candidates while applies
// change them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/encoding.h"
#include "engine/bind/bind.h"
#include "engine/crypto.h"
#include "engine/tun/memory_tun.h"

#include "platform/test_captured_log.h"
#include "wg/fake_backend.h"
#include "wg/recording_runner.h"
#include "wg/test_peers.h"
#include "wg/userspace.h"
#include "wg/windows_settings.h"

namespace korvane::wg {
namespace {

using namespace testing;

TEST(UserspaceWatch, RunsBesideAppliesAndStopsWithTheDriver) {
  platform::testing::CapturedLog log;
  auto world = std::make_shared<FakeWorld>();
  const auto sec = std::chrono::duration_cast<std::chrono::seconds>(systemNow().time_since_epoch()).count();
  world->getText = std::string("public_key=") + kHex2 + "\nendpoint=198.51.100.2:51820\nlast_handshake_time_sec=" +
                   std::to_string(sec) + "\nlast_handshake_time_nsec=0\nerrno=0\n";
  auto runner = std::make_shared<RecordingRunner>();
  runner->answer("netsh interface ipv4 show route", 0, "");
  Backend backend = fakeBackend(world, std::make_shared<WindowsSettings>(runner));
  backend.watchEvery = std::chrono::milliseconds(1);

  InterfaceConfig cfg;
  cfg.PrivateKey = kKey1;
  cfg.Address = "100.64.0.1/32";
  cfg.ListenPort = 41641;
  const std::string told = "peer laptop (dev-2): first handshake, endpoint 198.51.100.2:51820";
  {
    userspace u(std::move(backend));
    std::atomic<bool> seen{false};
    // Applies go on until the watch has told its line: a watch task that loses every race for
    // the lock to a loop of applies would otherwise leave nothing to see, after the last
    // teardown, on a busy machine.
    std::jthread applier([&](std::stop_token stop) {
      for (int i = 0; (i < 200 || !seen.load()) && !stop.stop_requested(); ++i) {
        cfg.Peers = {peer("dev-2", "laptop", kKey2, "100.64.0.2")};
        if (i % 2) cfg.Peers.push_back(peer("dev-3", "desk", kKey3, "100.64.0.3"));
        EXPECT_TRUE(u.applyUserspace(cfg));
        // Never the last step: the watch must still find an engine to tell of when a loaded
        // machine gives it its first turn only after the applies.
        if (i % 50 == 25) u.teardownUserspace("");
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log.text().find(told) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    seen = true;
    if (log.text().find(told) == std::string::npos) applier.request_stop();
    applier.join();
    // The driver is destroyed here with its watch task still running.
  }
  EXPECT_NE(log.text().find(told), std::string::npos) << log.text();
}

// The watch task reads the engine every millisecond while applies give peers that nobody answers
// new candidates, on which the engine seeks them: after the last apply every peer is at one of
// its last candidates, however the watches, the applies and the engine's sends fell.
TEST(UserspaceWatch, PeersStayAtCandidatesOfTheConfigurationTheEngineHas) {
  platform::testing::CapturedLog log;
  Backend backend;
  backend.createTun = [](const std::string& name, int mtu) -> Result<std::shared_ptr<engine::TunDevice>> {
    return std::shared_ptr<engine::TunDevice>(std::make_shared<engine::MemoryTun>(name, mtu));
  };
  backend.createEngine = engineFactory();
  auto runner = std::make_shared<RecordingRunner>();
  runner->answer("netsh interface ipv4 show route", 0, "");
  backend.settings = std::make_shared<WindowsSettings>(runner);
  backend.watchEvery = std::chrono::milliseconds(1);

  InterfaceConfig cfg;
  cfg.PrivateKey = base64Encode(engine::generatePrivateKey());
  cfg.Address = "100.64.0.1/32";
  {
    auto bind = engine::openUdpBind(0);
    ASSERT_TRUE(bind) << bind.error().message();
    cfg.ListenPort = (*bind)->port();
    (*bind)->close();
  }
  // Lists of round r: new every third round, never one an earlier list had.
  auto candidates = [](int r, int peer) {
    std::vector<std::string> out;
    for (int k = 0; k < 3; ++k) out.push_back("127.0.0.1:" + std::to_string(20000 + (r / 3) * 10 + peer * 3 + k));
    return out;
  };
  userspace u(std::move(backend));
  int last = 0;
  for (int r = 0; r < 150; ++r) {
    cfg.Peers = {peer("dev-2", "laptop", kKey2, "100.64.0.2", candidates(r, 0)),
                 peer("dev-3", "desk", kKey3, "100.64.0.3", candidates(r, 1))};
    ASSERT_TRUE(u.applyUserspace(cfg));
    last = r;
  }
  for (int check = 0; check < 20; ++check) {
    const auto live = u.livePeers();
    ASSERT_EQ(live.size(), 2u);
    for (const auto& [hex, which] : {std::pair{std::string(kHex2), 0}, std::pair{std::string(kHex3), 1}}) {
      const auto want = candidates(last, which);
      const std::string at = live.at(hex).endpoint;
      EXPECT_NE(std::find(want.begin(), want.end(), at), want.end()) << at;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace
}  // namespace korvane::wg
