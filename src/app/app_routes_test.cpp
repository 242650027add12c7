// The controller and other devices' routes: what another account advertises waits for the
// user's word, the word is kept and can be taken back, and the device's own subnets are checked
// before anything is stored.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/app.h"
#include "app/testing/app_test_peer.h"
#include "app/testing/flow_fixture.h"
#include "platform/fs.h"

namespace korvane::app {
namespace {

using testing::FakeControlPlane;
using testing::FlowTest;

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class RoutesTest : public FlowTest {
 protected:
  RoutesTest() { AppTestPeer::setLocalNetworks(*app, {"192.0.2.0/24"}); }

  // A device of another account that joined lin's network by invite and advertises the routes
  // that took the victim's traffic in the field (198.51.100.1 is the control plane here).
  std::string addStranger(std::vector<std::string> routes = {"198.51.100.1/32", "0.0.0.0/2", "128.0.0.0/1",
                                                             "8.8.8.8/32"}) {
    types::Peer p;
    p.Name = "mallory-box";
    p.PublicKey = "key-mallory";
    p.Endpoints = {"203.0.113.66:51820"};
    p.Account = "mei";
    p.Routes = std::move(routes);
    return cp.addPeer(p, cp.personalNetwork("lin"));
  }

  std::vector<std::string> lastRoutes() { return tunnel->last().value().ExtraRoutes; }

  const wg::PeerRouteNotes* notesFor(const std::string& id) {
    notes = app->RouteNotes();
    for (const auto& n : notes) {
      if (n.peerID == id) return &n;
    }
    return nullptr;
  }
  std::vector<wg::PeerRouteNotes> notes;
};

TEST_F(RoutesTest, AnotherAccountsRoutesWaitForConsentThatIsKeptAndRevocable) {
  std::string own = addLinPeer("nas");
  cp.updatePeer(own, [](types::Peer& p) { p.Routes = {"10.50.0.0/16", "192.0.2.0/25"}; });
  std::string stranger = addStranger();
  ASSERT_TRUE(signInLin().has_value());

  EXPECT_EQ(lastRoutes(), std::vector<std::string>{"10.50.0.0/16"});  // own subnet, not the local network
  const wg::PeerRouteNotes* n = notesFor(stranger);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->routes.size(), 4u);
  EXPECT_EQ(n->routes[0].state, wg::kRouteSkipped);  // the control plane
  EXPECT_EQ(n->routes[1].state, wg::kRouteSkipped);
  EXPECT_EQ(n->routes[2].state, wg::kRouteSkipped);
  EXPECT_EQ(n->routes[3].state, wg::kRouteWaiting);
  n = notesFor(own);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->routes[1].state, wg::kRouteSkipped);

  // Allowed: saved, applied at once, and only the harmless route comes.
  int applies = tunnel->applyCount();
  ASSERT_TRUE(app->SetRouteConsent(stranger, true).has_value());
  EXPECT_EQ(tunnel->applyCount(), applies + 1);
  EXPECT_EQ(lastRoutes(), (std::vector<std::string>{"10.50.0.0/16", "8.8.8.8/32"}));
  EXPECT_EQ(saved().value().RouteConsent, std::vector<std::string>{stranger});
  // The next heartbeat sees nothing new.
  ASSERT_TRUE(app->Refresh().has_value());
  EXPECT_EQ(tunnel->applyCount(), applies + 1);

  // Kept across a restart of the program.
  app = newApp();
  AppTestPeer::setLocalNetworks(*app, {"192.0.2.0/24"});
  ASSERT_TRUE(app->Connect().has_value());
  EXPECT_TRUE(has(lastRoutes(), "8.8.8.8/32"));

  // Revoked: gone from the tunnel and from the file.
  applies = tunnel->applyCount();
  ASSERT_TRUE(app->SetRouteConsent(stranger, false).has_value());
  EXPECT_EQ(tunnel->applyCount(), applies + 1);
  EXPECT_FALSE(has(lastRoutes(), "8.8.8.8/32"));
  EXPECT_TRUE(saved().value().RouteConsent.empty());
}

TEST_F(RoutesTest, ConsentRefusalsAndDisconnectedChanges) {
  auto r = app->SetRouteConsent("x", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "请先登录");

  std::string stranger = addStranger({"8.8.8.8/32"});
  ASSERT_TRUE(signInLin().has_value());
  r = app->SetRouteConsent("no-such-device", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isFeatureError(r.error()));
  EXPECT_TRUE(saved().value().RouteConsent.empty());

  // While disconnected the choice is stored and the tunnel is left alone; the connect uses it.
  ASSERT_TRUE(app->Disconnect().has_value());
  int applies = tunnel->applyCount();
  ASSERT_TRUE(app->SetRouteConsent(stranger, true).has_value());
  EXPECT_EQ(tunnel->applyCount(), applies);
  EXPECT_EQ(app->Snapshot().Phase, "disconnected");
  ASSERT_TRUE(app->Connect().has_value());
  EXPECT_TRUE(has(lastRoutes(), "8.8.8.8/32"));
}

// A route the peer withdraws leaves the running tunnel at the next heartbeat, and so does an
// exit node that stops offering itself.
TEST_F(RoutesTest, WithdrawnRouteAndExitOfferAreReapplied) {
  std::string gw = addLinPeer("gateway");
  cp.updatePeer(gw, [](types::Peer& p) {
    p.Routes = {"8.8.8.8/32"};
    p.ExitNode = true;
  });
  ASSERT_TRUE(signInLin().has_value());
  ASSERT_TRUE(app->SetFeatures(false, false, gw, {}).has_value());
  auto config = tunnel->last().value();
  EXPECT_EQ(config.ExitPeer, gw);
  EXPECT_TRUE(has(config.ExtraRoutes, "8.8.8.8/32"));

  cp.updatePeer(gw, [](types::Peer& p) { p.Routes.clear(); });
  ASSERT_TRUE(app->Refresh().has_value());
  config = tunnel->last().value();
  EXPECT_FALSE(has(config.ExtraRoutes, "8.8.8.8/32"));
  EXPECT_EQ(config.ExitPeer, gw);

  cp.updatePeer(gw, [](types::Peer& p) { p.ExitNode = false; });
  ASSERT_TRUE(app->Refresh().has_value());
  config = tunnel->last().value();
  EXPECT_EQ(config.ExitPeer, "");
  EXPECT_FALSE(has(config.ExtraRoutes, "0.0.0.0/1"));
}

TEST_F(RoutesTest, BadAdvertiseTextIsRefusedWithNothingSavedAndNoReconnect) {
  ASSERT_TRUE(signInLin().has_value());
  ASSERT_TRUE(app->SetFeatures(false, false, "", {"192.168.50.0/24"}).has_value());
  const std::string before = platform::readFile(stateFile()).value();
  const int calls = cp.registerCalls();
  const int applies = tunnel->applyCount();

  struct Case {
    std::vector<std::string> advertise;
    std::string want;
  } cases[] = {
      {{"192.168.50.0/24", "abc"}, "“abc” 不是有效的网段。"},
      {{"10.1.2.3/8"}, "“10.1.2.3/8” 不是网段的起始地址，应写成 10.0.0.0/8。"},
      {{"0.0.0.0/0"}, "“0.0.0.0/0” 范围太大，等于接管全部上网流量；要让别的设备经本机上网，请使用出口功能。"},
      {{"100.100.0.0/16"}, "“100.100.0.0/16” 与网内地址段（100.64.0.0/10）重叠，不能广播。"},
  };
  for (const auto& c : cases) {
    auto r = app->SetFeatures(true, false, "", c.advertise);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(isFeatureError(r.error()));
  }
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back("10." + std::to_string(i) + ".0.0/16");
  auto r = app->SetFeatures(true, false, "", many);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "最多只能广播 64 个网段。");

  EXPECT_EQ(platform::readFile(stateFile()).value(), before);
  EXPECT_EQ(app->State()->Advertise, std::vector<std::string>{"192.168.50.0/24"});
  EXPECT_FALSE(app->State()->MagicDNS);
  EXPECT_EQ(cp.registerCalls(), calls);
  EXPECT_EQ(tunnel->applyCount(), applies);
  EXPECT_EQ(app->Snapshot().Phase, "connected");
}

TEST_F(RoutesTest, ControlPlaneRefusalRestoresThePreviousSettings) {
  ASSERT_TRUE(signInLin().has_value());
  ASSERT_TRUE(app->SetFeatures(false, false, "", {"192.168.50.0/24"}).has_value());

  cp.setMode(FakeControlPlane::Mode::ErrorText, "bad request: advertised route \"10.20.0.0/16\" is taken");
  auto r = app->SetFeatures(true, false, "", {"10.20.0.0/16"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isFeatureError(r.error()));
  EXPECT_NE(r.error().message().find("已恢复原来的设置"), std::string::npos) << r.error().message();
  // The control plane's reason, and nothing of the client's wrappers around it.
  EXPECT_NE(r.error().message().find("（advertised route \"10.20.0.0/16\" is taken）"), std::string::npos)
      << r.error().message();
  EXPECT_NE(app->Snapshot().Error.find("已恢复原来的设置"), std::string::npos);
  auto state = saved().value();
  EXPECT_EQ(state.Advertise, std::vector<std::string>{"192.168.50.0/24"});
  EXPECT_FALSE(state.MagicDNS);
  EXPECT_EQ(app->State()->Advertise, std::vector<std::string>{"192.168.50.0/24"});

  // Back to normal: the restored settings connect again.
  cp.setMode(FakeControlPlane::Mode::Normal);
  ASSERT_TRUE(app->Connect().has_value());
  EXPECT_EQ(cp.lastRequest()->AdvertisedRoutes, std::vector<std::string>{"192.168.50.0/24"});

  // An outage is not a refusal: the new settings stay.
  cp.stop();
  r = app->SetFeatures(false, false, "", {"10.30.0.0/16"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(saved().value().Advertise, std::vector<std::string>{"10.30.0.0/16"});
  cp.restart();
}

}  // namespace
}  // namespace korvane::app
