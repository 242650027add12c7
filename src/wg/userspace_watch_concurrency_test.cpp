// The driver's own watch task reading the engine while applies and teardowns come and go, and
// the driver going away under it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
    std::jthread applier([&](std::stop_token stop) {
      for (int i = 0; i < 200 && !stop.stop_requested(); ++i) {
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
    applier.join();
    // The driver is destroyed here with its watch task still running.
  }
  EXPECT_NE(log.text().find(told), std::string::npos) << log.text();
}

}  // namespace
}  // namespace korvane::wg
