// The connection controller of several devices against korvane-control: sign-up, sign-in,
// invites, exit node and subnets, sign-out, and the control plane going away, answering
// garbage and coming back. The tunnel is a recording fake; everything else is real.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/testing/fake_tunnel.h"
#include "control_fixture.h"

namespace korvane::control {
namespace {

constexpr const char* kUnreachable = "连不上控制面。请检查地址和网络后再试。";

struct Device {
  explicit Device(int host)
      : app(app::App::New(
            dir.str(), tunnel,
            [host](int port) { return std::vector<std::string>{"192.0.2." + std::to_string(host) + ":" +
                                                              std::to_string(port)}; },
            systemNow, Duration::zero(), Duration::zero(), false,
            [] { return std::vector<std::string>{"127.0.0.1"}; })) {}

  std::vector<std::string> peerNames() const {
    std::vector<std::string> out;
    for (const auto& p : app->Peers()) out.push_back(p.Name);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string peerID(const std::string& name) const {
    for (const auto& p : app->Peers()) {
      if (p.Name == name) return p.ID;
    }
    return "";
  }
  std::vector<std::string> tunnelPeerKeys() const {
    std::vector<std::string> out;
    if (auto c = tunnel->last()) {
      for (const auto& p : c->Peers) out.push_back(p.PublicKey);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  platform::testing::TempDir dir;
  std::shared_ptr<app::testing::FakeTunnel> tunnel = std::make_shared<app::testing::FakeTunnel>();
  std::shared_ptr<app::App> app;
};

class AppMeshTest : public testing::ControlFixture {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.faultFile = dir_.file("fault");
    startControl(o);
  }
  Status signIn(Device& d, const std::string& name, const std::string& user, bool create) {
    return d.app->signIn(name, user, "pw-" + user, server_->url(), "", create);
  }
  void fault(const std::string& text) { std::ofstream(dir_.file("fault")) << text; }
};

TEST_F(AppMeshTest, DevicesMeetSwitchNetworksOfferAnExitAndSignOut) {
  Device a(1), b(2), c(3);
  ASSERT_TRUE(signIn(a, "alpha", "lin", true));
  ASSERT_TRUE(signIn(b, "beta", "mei", true));
  ASSERT_TRUE(signIn(c, "gamma", "lin", false));
  ASSERT_TRUE(a.app->Refresh());
  EXPECT_EQ(a.app->Snapshot().Phase, "connected");
  EXPECT_EQ(a.peerNames(), std::vector<std::string>{"gamma"});
  EXPECT_EQ(c.peerNames(), std::vector<std::string>{"alpha"});
  EXPECT_TRUE(b.peerNames().empty());
  EXPECT_EQ(a.tunnelPeerKeys(), std::vector<std::string>{c.app->State()->PublicKey});
  EXPECT_NE(a.app->State()->VirtualIP, c.app->State()->VirtualIP);

  // lin invites; mei's device enters lin's network and meets both of lin's devices.
  ASSERT_TRUE(a.app->CreateInvite());
  const std::string code = a.app->Snapshot().InviteCode;
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(b.app->AcceptInvite(code));
  EXPECT_EQ(b.app->Snapshot().NetworkName, "lin 的网络");
  EXPECT_EQ(b.peerNames(), (std::vector<std::string>{"alpha", "gamma"}));
  ASSERT_TRUE(a.app->Refresh());
  EXPECT_EQ(a.peerNames(), (std::vector<std::string>{"beta", "gamma"}));
  // Back home: lin's devices lose it at their next heartbeat.
  ASSERT_TRUE(b.app->UsePersonal());
  EXPECT_TRUE(b.peerNames().empty());
  ASSERT_TRUE(a.app->Refresh());
  EXPECT_EQ(a.peerNames(), std::vector<std::string>{"gamma"});

  // gamma offers itself as exit and a subnet; alpha sees both and chooses it as its exit.
  ASSERT_TRUE(c.app->SetFeatures(false, true, "", {"10.77.0.0/24"}));
  ASSERT_TRUE(a.app->Refresh());
  auto peers = a.app->Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0].ExitNode);
  EXPECT_EQ(peers[0].Routes, std::vector<std::string>{"10.77.0.0/24"});
  ASSERT_TRUE(a.app->SetFeatures(false, false, a.peerID("gamma"), {}));
  ASSERT_TRUE(a.tunnel->last());
  EXPECT_EQ(a.tunnel->last()->ExitPeer, a.peerID("gamma"));

  // A subnet the control plane refuses comes back to the user, and the device keeps working.
  auto refused = c.app->SetFeatures(false, true, "", {"100.64.9.0/24"});
  EXPECT_FALSE(refused);

  // Sign-out takes the tunnel down and forgets the device locally.
  const int downs = c.tunnel->teardownCount();
  ASSERT_TRUE(c.app->Logout());
  EXPECT_GT(c.tunnel->teardownCount(), downs);
  EXPECT_FALSE(c.tunnel->Running("korvane0"));
  EXPECT_EQ(c.app->Snapshot().Phase, "setup");
}

TEST_F(AppMeshTest, ClientsRideOutARestartGarbageAndTheirOwnKill) {
  auto a = std::make_unique<Device>(1);
  Device c(3);
  ASSERT_TRUE(signIn(*a, "alpha", "lin", true));
  ASSERT_TRUE(signIn(c, "gamma", "lin", false));
  ASSERT_TRUE(a->app->Refresh());
  const int applied = a->tunnel->applyCount();
  const int downs = a->tunnel->teardownCount();

  // The control plane goes away: the heartbeat says so, the tunnel stays as it was.
  stopControl();
  EXPECT_FALSE(a->app->Refresh());
  EXPECT_EQ(a->app->Snapshot().SyncError, kUnreachable);
  EXPECT_EQ(a->app->Snapshot().Phase, "connected");
  EXPECT_EQ(a->tunnel->teardownCount(), downs);
  // It comes back with its data: the next heartbeat recovers on its own.
  ServerOptions o;
  o.faultFile = dir_.file("fault");
  startControl(o);
  ASSERT_TRUE(a->app->Refresh());
  EXPECT_EQ(a->app->Snapshot().SyncError, "");
  EXPECT_EQ(a->peerNames(), std::vector<std::string>{"gamma"});
  EXPECT_EQ(a->tunnel->applyCount(), applied) << "the same peers need no new tunnel";

  // Garbage and error pages: a sync error, nothing torn down, recovery when they stop.
  for (const char* bad : {"garbage", "status 502"}) {
    SCOPED_TRACE(bad);
    fault(bad);
    EXPECT_FALSE(a->app->Refresh());
    EXPECT_NE(a->app->Snapshot().SyncError, "");
    EXPECT_EQ(a->tunnel->teardownCount(), downs);
    fault("");
    ASSERT_TRUE(a->app->Refresh());
    EXPECT_EQ(a->app->Snapshot().SyncError, "");
  }

  // The client is killed and started again on its data folder: same device, same address,
  // and its peer still sees exactly one of it.
  const auto before = *a->app->State();
  a->app.reset();
  a->app = app::App::New(a->dir.str(), a->tunnel, [](int port) {
    return std::vector<std::string>{"192.0.2.1:" + std::to_string(port)};
  }, systemNow, Duration::zero(), Duration::zero(), false, [] { return std::vector<std::string>{"127.0.0.1"}; });
  ASSERT_TRUE(a->app->Connect());
  EXPECT_EQ(a->app->State()->DeviceID, before.DeviceID);
  EXPECT_EQ(a->app->State()->VirtualIP, before.VirtualIP);
  EXPECT_EQ(a->app->State()->PublicKey, before.PublicKey);
  ASSERT_TRUE(c.app->Refresh());
  EXPECT_EQ(c.peerNames(), std::vector<std::string>{"alpha"});
}

}  // namespace
}  // namespace korvane::control
