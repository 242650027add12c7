/*
 * Checks how App starts from its state file, how snapshots reach subscribers and when sharing the
 * computer as an exit is refused, along with the device name derived from the host name. The App
 * tests work in a temporary directory with a FakeTunnel in place of a real one. A state file has
 * to be written before App::New, because the phase and fields are asserted right after
 * construction. No test calls Connect or Refresh, so changes are provoked through AppTestPeer and
 * observed through Snapshot or a subscriber's queue.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/json.h"
#include "app/testing/app_test_peer.h"
#include "app/testing/fake_tunnel.h"
#include "platform/system.h"
#include "platform/test_temp_dir.h"

namespace korvane::app {
namespace {

using platform::testing::TempDir;
using testing::FakeClock;
using testing::FakeTunnel;

// Binary mode keeps the bytes as given, with no newline translation on Windows. The temporary
// stream closes at the end of the statement, so the text is on disk before an App reads it.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A state that loads as signed in. Other tests remove one key at a time from it, so it has to stay
// complete: were it unusable itself, those cases would pass for the wrong reason.
constexpr const char* kFullState = R"({
  "device_id": "dev-1",
  "name": "studio",
  "private_key": "cGVmd7dqsnRbxERmxr75EGVrv1A6AYR8kWNzanIoGlO=",
  "public_key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
  "virtual_ip": "100.64.0.2",
  "control_url": "http://127.0.0.1:9",
  "username": "lin",
  "display_name": "Lin",
  "relay_url": "",
  "cidr": "100.64.0.0/10",
  "listen_port": 51820,
  "network_name": "home",
  "network_role": "owner",
  "network_personal": true
})";

// The cases pin the order of steps: surrounding whitespace goes first, including the wide space
// U+3000, then one lower-case ".local" suffix. So "studio.local.local" keeps one suffix and
// "STUDIO.LOCAL" stays whole. A name left empty, or a failed lookup, gives the fallback name.
TEST(SuggestedName, Table) {
  struct Case {
    Result<std::string> host;
    const char* want;
  };
  const Case cases[] = {
      {std::string("studio.local"), "studio"},
      {std::string("  studio.local\n"), "studio"},
      {std::string(".local"), "这台电脑"},
      {std::string("STUDIO.LOCAL"), "STUDIO.LOCAL"},
      {std::string("studio.local.local"), "studio.local"},
      {std::string("工作站"), "工作站"},
      {std::string(" \u3000"), "这台电脑"},
      {std::unexpected(Error("gethostname failed")), "这台电脑"},
  };
  for (const auto& c : cases) EXPECT_EQ(suggestedName(c.host), c.want);
}

TEST(AppNew, WithoutStateFileIsSignedOut) {
  TempDir dir;
  auto tunnel = std::make_shared<FakeTunnel>();
  auto app = App::New(dir.str(), tunnel, nullptr, nullptr, Duration::zero(), Duration::zero(), true);
  auto s = app->Snapshot();
  EXPECT_EQ(s.Phase, "setup");
  EXPECT_FALSE(s.Busy);
  EXPECT_EQ(s.DeviceName, "");
  EXPECT_TRUE(s.Peers.empty());
  EXPECT_EQ(s.OnlinePeers, 0);
  EXPECT_EQ(s.Platform, platform::osName());
  EXPECT_TRUE(s.Platform == "linux" || s.Platform == "windows");
  EXPECT_TRUE(s.WireGuardInstalled);
  EXPECT_TRUE(s.MockTunnel);
  EXPECT_EQ(s.Version, "0.7.0");
  EXPECT_EQ(s.Hint, kHint);
  EXPECT_FALSE(s.SuggestedName.empty());
  EXPECT_FALSE(s.DefaultControlURL.empty());
  EXPECT_EQ(app->dir(), dir.str());
}

TEST(AppNew, UnusableStateFilesLeaveTheClientSignedOut) {
  auto full = json::parse(kFullState).value();
  std::vector<std::string> texts = {"", "not json", "[]", R"({"device_id": 5})"};
  // Each of the three fields is removed alone, which shows that each is required by itself.
  for (const char* drop : {"private_key", "public_key", "device_id"}) {
    auto j = full;
    j.erase(drop);
    texts.push_back(j.dump());
  }
  for (const auto& text : texts) {
    TempDir dir;
    writeText(dir.file("state.json"), text);
    auto tunnel = std::make_shared<FakeTunnel>();
    // The tunnel reports running, yet the phase must still be "setup": without a usable state a
    // live tunnel does not count as a connection.
    tunnel->setRunning(true);
    auto app = App::New(dir.str(), tunnel, nullptr, nullptr, Duration::zero(), Duration::zero(), false);
    auto s = app->Snapshot();
    EXPECT_EQ(s.Phase, "setup") << text;
    EXPECT_EQ(s.DeviceName, "") << text;
    EXPECT_EQ(s.Username, "") << text;
    // The encoded form is checked too, since an empty peer list has to reach the reader as [] and
    // not as null or a missing key.
    auto j = json::parse(encodeJson(s)).value();
    EXPECT_TRUE(j["peers"].is_array() && j["peers"].empty()) << text;
    EXPECT_EQ(j["online_peers"], 0);
  }
}

TEST(AppNew, SavedStatePhaseFollowsTheTunnel) {
  for (bool running : {false, true}) {
    TempDir dir;
    writeText(dir.file("state.json"), kFullState);
    auto tunnel = std::make_shared<FakeTunnel>();
    tunnel->setRunning(running);
    FakeClock clock;
    auto app = App::New(dir.str(), tunnel, nullptr, clock.fn(), Duration::zero(), Duration::zero(), false);
    auto s = app->Snapshot();
    EXPECT_EQ(s.Phase, running ? "connected" : "disconnected");
    EXPECT_EQ(s.DeviceName, "studio");
    EXPECT_EQ(s.Username, "lin");
    EXPECT_EQ(s.DisplayName, "Lin");
    EXPECT_EQ(s.VirtualIP, "100.64.0.2");
    EXPECT_EQ(s.ControlURL, "http://127.0.0.1:9");
    EXPECT_EQ(s.NetworkName, "home");
    EXPECT_EQ(s.NetworkRole, "owner");
    EXPECT_TRUE(s.NetworkPersonal);
    EXPECT_TRUE(s.Peers.empty());  // until the first refresh or connect
    // Starting up only reads whether the tunnel runs; it must not apply a configuration to it.
    EXPECT_EQ(tunnel->applyCount(), 0);
  }
}

TEST(AppSubscribe, DeliversOnlyAfterAChangeAndStopsOnCancel) {
  TempDir dir;
  auto app = App::New(dir.str(), std::make_shared<FakeTunnel>(), nullptr, nullptr, Duration::zero(),
                      Duration::zero(), false);
  auto sub = app->Subscribe();
  auto other = app->Subscribe();
  EXPECT_FALSE(sub.queue->tryNext().has_value());  // nothing on subscribing

  // The helper returns the error and also publishes a snapshot carrying it, which is what the
  // queue is checked for next.
  Error e = AppTestPeer::fail(*app, "出错了");
  EXPECT_EQ(e.message(), "出错了");
  auto got = sub.queue->tryNext();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Error, "出错了");
  EXPECT_FALSE(got->Busy);
  EXPECT_EQ(app->Snapshot().Error, "出错了");

  sub.cancel();
  sub.cancel();  // a second call does nothing, and leaves the other subscriber alone
  EXPECT_EQ(AppTestPeer::subscribers(*app), 1u);
  AppTestPeer::fail(*app, "again");
  EXPECT_FALSE(sub.queue->tryNext().has_value());
  // This subscriber never read the first error, yet its first read gives "again": a newer snapshot
  // replaces an unread one.
  EXPECT_EQ(other.queue->tryNext()->Error, "again");
}

// Sharing this computer as an exit node is refused up front where the system cannot do it, before
// any other check (so also when signed out), and nothing is stored or shown.
TEST(AppFeatures, ProvideExitFollowsThePlatform) {
  TempDir dir;
  writeText(dir.file("state.json"), kFullState);
  auto app = App::New(dir.str(), std::make_shared<FakeTunnel>(), nullptr, nullptr, Duration::zero(),
                      Duration::zero(), false);
  // The subdirectory holds no state file, so this app is signed out while the other one is signed
  // in.
  auto signedOut = App::New((dir.path() / "empty").string(), std::make_shared<FakeTunnel>(), nullptr, nullptr,
                            Duration::zero(), Duration::zero(), false);
  auto sub = app->Subscribe();
  if (platform::osName() == "windows") {
    const std::string refusal = "当前系统不能把本机设为出口或广播子网。请在 Linux 或Quorvi上开启。";
    // Both apps must give the same refusal, which proves that the platform check comes before the
    // sign-in check.
    for (auto* a : {app.get(), signedOut.get()}) {
      auto r = a->SetFeatures(true, true, "dev-9", {"10.0.0.0/24"});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), refusal);
      EXPECT_TRUE(isFeatureError(r.error()));
      EXPECT_EQ(a->Snapshot().Error, "");
    }
    EXPECT_FALSE(sub.queue->tryNext().has_value());
    EXPECT_FALSE(app->State()->MagicDNS);
    EXPECT_EQ(app->State()->UseExit, "");
  } else {
    // Where sharing is supported, the platform check passes and the missing sign-in is the reason
    // for the refusal.
    auto r = signedOut->SetFeatures(false, true, "", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "请先登录");
    EXPECT_TRUE(isFeatureError(r.error()));
  }
}

TEST(AppSubscribe, CancelAfterTheAppIsGoneIsHarmless) {
  TempDir dir;
  // Declared outside the inner scope so that it outlives the app; cancel must then cope with an
  // app that has been destroyed.
  Subscription sub;
  {
    auto app = App::New(dir.str(), std::make_shared<FakeTunnel>(), nullptr, nullptr, Duration::zero(),
                        Duration::zero(), false);
    sub = app->Subscribe();
  }
  sub.cancel();
}

}  // namespace
}  // namespace korvane::app
