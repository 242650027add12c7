/*
 * Checks how peers' advertised routes are sorted into installed, skipped and waiting, and which
 * subnets a device may advertise itself. Small builders make the peers and the signed-in state,
 * and the control-plane addresses and local networks are passed in as fixed lists, so the results
 * do not depend on the machine's interfaces or resolver. Reasons are matched against the Chinese
 * text the user sees, so rewording a sentence in the planner means changing the expectations too.
 */
#include "wg/peer_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::wg {
namespace {

// The name is derived from the ID so that a test can tell from a refusal's text which peer caused
// it. The virtual IP is the same for every device, as route planning does not read it.
types::Peer device(std::string id, std::string account, std::vector<std::string> routes,
                   std::vector<std::string> endpoints = {}) {
  types::Peer p;
  p.ID = std::move(id);
  p.Name = "name-" + p.ID;
  p.Account = std::move(account);
  p.VirtualIP = "100.64.0.30";
  p.Routes = std::move(routes);
  p.Endpoints = std::move(endpoints);
  return p;
}

// Peers whose account is "lin" count as the user's own. Consent is a list of device IDs, not
// account names.
client::LocalState signedIn(std::vector<std::string> consent = {}) {
  client::LocalState s;
  s.Username = "lin";
  s.RouteConsent = std::move(consent);
  return s;
}

const std::vector<std::string> kControl = {"10.76.0.1"};
const std::vector<std::string> kLocal = {"192.168.1.0/24", "fd00:1::/64"};

// One route of the user's own device, judged alone next to a bystander whose endpoint is guarded.
RouteNote judgeOwn(const std::string& route) {
  auto plan = planPeerRoutes(signedIn(), {device("own", "lin", {route}), device("far", "lin", {}, {"203.0.113.9:51820"})},
                             kControl, kLocal);
  return plan.at(0).routes.at(0);
}

TEST(PeerRoutes, SafetyRulesForEveryAccount) {
  struct Case {
    std::string route;
    std::string wantRoute;
    std::string wantState;
    std::string reasonHas;
  } cases[] = {
      {"10.50.0.0/16", "10.50.0.0/16", kRouteInstalled, ""},
      {"fd00:50::/64", "fd00:50::/64", kRouteInstalled, ""},
      {"172.16.5.1/12", "172.16.0.0/12", kRouteInstalled, "按网段写法改为 172.16.0.0/12"},
      {"10.1.2.3/8", "10.0.0.0/8", kRouteSkipped, "控制面 10.76.0.1"},
      {"10.76.0.1/32", "10.76.0.1/32", kRouteSkipped, "控制面 10.76.0.1"},
      {"10.76.0.0/16", "10.76.0.0/16", kRouteSkipped, "控制面 10.76.0.1"},
      {"203.0.113.0/24", "203.0.113.0/24", kRouteSkipped, "name-far"},
      {"192.168.1.128/25", "192.168.1.128/25", kRouteSkipped, "本机所在的网络 192.168.1.0/24"},
      {"192.168.0.0/16", "192.168.0.0/16", kRouteSkipped, "本机所在的网络"},
      {"fd00:1:0:0:8000::/65", "fd00:1:0:0:8000::/65", kRouteSkipped, "本机所在的网络"},
      {"0.0.0.0/0", "0.0.0.0/0", kRouteSkipped, "范围太大"},
      {"::/0", "::/0", kRouteSkipped, "范围太大"},
      {"0.0.0.0/2", "0.0.0.0/2", kRouteSkipped, "范围太大"},
      {"128.0.0.0/1", "128.0.0.0/1", kRouteSkipped, "范围太大"},
      {"8.0.0.0/7", "8.0.0.0/7", kRouteSkipped, "范围太大"},
      {"2000::/3", "2000::/3", kRouteSkipped, "范围太大"},
      {"127.0.0.0/8", "127.0.0.0/8", kRouteSkipped, "回环"},
      {"::1/128", "::1/128", kRouteSkipped, "回环"},
      {"169.254.169.254/32", "169.254.169.254/32", kRouteSkipped, "链路本地"},
      {"fe80::/64", "fe80::/64", kRouteSkipped, "链路本地"},
      {"239.1.1.0/24", "239.1.1.0/24", kRouteSkipped, "组播"},
      {"ff02::/16", "ff02::/16", kRouteSkipped, "组播"},
      {"100.100.0.0/16", "100.100.0.0/16", kRouteSkipped, "100.64.0.0/10"},
      {"100.0.0.0/8", "100.0.0.0/8", kRouteSkipped, "100.64.0.0/10"},
      {"abc", "abc", kRouteSkipped, "“abc” 不是有效的网段。"},
      {"10.0.0.0/33", "10.0.0.0/33", kRouteSkipped, "不是有效的网段"},
      {" 10.0.0.0/8", " 10.0.0.0/8", kRouteSkipped, "不是有效的网段"},
  };
  for (const auto& c : cases) {
    RouteNote n = judgeOwn(c.route);
    EXPECT_EQ(n.route, c.wantRoute) << c.route;
    EXPECT_EQ(n.state, c.wantState) << c.route;
    // An empty expectation means no reason at all; a substring search for "" would match any text
    // and prove nothing.
    if (c.reasonHas.empty()) {
      EXPECT_EQ(n.reason, "") << c.route;
    } else {
      EXPECT_NE(n.reason.find(c.reasonHas), std::string::npos) << c.route << ": " << n.reason;
    }
  }
}

TEST(PeerRoutes, AnotherAccountWaitsForConsentPerDevice) {
  // The three routes of m1 take three different paths: nothing against it but consent, a guarded
  // address, and a prefix that is too short. The peer without routes still has to get an entry,
  // since callers pair plan and peers by index.
  const std::vector<types::Peer> peers = {
      device("m1", "mallory", {"8.8.8.8/32", "10.76.0.1/32", "0.0.0.0/2"}, {"198.51.100.20:51820"}),
      device("m2", "mallory", {"10.60.0.0/16"}),
      device("own", "lin", {"10.50.0.0/16"}),
      device("none", "mallory", {}),
  };
  auto plan = planPeerRoutes(signedIn(), peers, kControl, kLocal);
  ASSERT_EQ(plan.size(), 4u);
  // Safety rules are judged before consent, so a refused route shows as skipped, not as waiting
  // for a permission that could not help.
  EXPECT_EQ(plan[0].routes,
            (std::vector<RouteNote>{
                {"8.8.8.8/32", kRouteWaiting, "来自其他账号（mallory）的设备，等你允许后才会使用。"},
                {"10.76.0.1/32", kRouteSkipped, "会把控制面 10.76.0.1 的流量引进隧道，本机会和控制面断开。"},
                {"0.0.0.0/2", kRouteSkipped, "“0.0.0.0/2” 范围太大，等于接管全部上网流量；只有你选定的出口设备才能这样做。"},
            }));
  EXPECT_TRUE(plan[0].installed.empty());
  EXPECT_EQ(plan[1].routes.at(0).state, kRouteWaiting);
  EXPECT_EQ(plan[2].installed, (std::vector<std::string>{"10.50.0.0/16"}));
  EXPECT_TRUE(plan[3].routes.empty());

  // Allowing m1 changes m1 only, and never lifts a safety rule.
  plan = planPeerRoutes(signedIn({"m1"}), peers, kControl, kLocal);
  EXPECT_EQ(plan[0].installed, (std::vector<std::string>{"8.8.8.8/32"}));
  EXPECT_EQ(plan[0].routes.at(1).state, kRouteSkipped);
  // m2 belongs to the same account as m1 and still waits, because consent is looked up by device
  // ID.
  EXPECT_EQ(plan[1].routes.at(0).state, kRouteWaiting);

  // Signed in without a user name: nobody is "own", so nothing comes unasked.
  client::LocalState anonymous;
  // The peer's account and the user name are both empty and would compare equal; the empty-name
  // check in ownAccountPeer is what keeps this peer from counting as own.
  plan = planPeerRoutes(anonymous, {device("x", "", {"10.50.0.0/16"})}, {}, {});
  EXPECT_EQ(plan[0].routes.at(0).state, kRouteWaiting);
  EXPECT_NE(plan[0].routes.at(0).reason.find("其他账号的设备"), std::string::npos);
}

// A subnet router lists its own address on that subnet among its endpoints: that does not cost
// it the route, but another device's address there still does.
TEST(PeerRoutes, ADeviceMayRouteTheNetworkItsOwnAddressIsIn) {
  const std::vector<types::Peer> peers = {
      device("router", "lin", {"10.88.0.0/24", "10.89.0.0/24"}, {"10.77.3.2:51820", "10.88.0.2:51820"}),
      device("laptop", "lin", {}, {"10.89.0.7:51820"}),
  };
  auto plan = planPeerRoutes(signedIn(), peers, kControl, kLocal);
  EXPECT_EQ(plan[0].installed, std::vector<std::string>{"10.88.0.0/24"});
  EXPECT_EQ(plan[0].routes[1].state, kRouteSkipped);
  EXPECT_NE(plan[0].routes[1].reason.find("name-laptop"), std::string::npos);
}

TEST(PeerRoutes, ManyRoutesAreCutAtTheLimit) {
  std::vector<std::string> routes;
  // All 70 prefixes are distinct, so removing repeats cannot lower the count: indexes 0 to 63 are
  // installed and 64 to 69 skipped.
  for (int i = 0; i < 70; ++i) routes.push_back("10." + std::to_string(i) + ".0.0/16");
  auto plan = planPeerRoutes(signedIn(), {device("own", "lin", routes)}, {}, {});
  EXPECT_EQ(plan[0].installed.size(), kMaxPeerRoutes);
  // Routes past the limit still get a note each, so the user can see that they were dropped.
  EXPECT_EQ(plan[0].routes.back().state, kRouteSkipped);
}

// Host bits are refused here, while a peer's route with host bits is rewritten to its network.
// That check comes before the length check. fd00:1::/64 is accepted although kLocal holds it,
// because connected networks play no part in what a device may advertise.
TEST(PeerRoutes, AdvertiseRefusalNamesTheBadPiece) {
  struct Case {
    std::string text;
    std::string want;  // empty: accepted
  } cases[] = {
      {"192.168.50.0/24", ""},
      {"fd00:1::/64", ""},
      {"abc", "“abc” 不是有效的网段。"},
      {"192.168.50.0/24 abc", "“192.168.50.0/24 abc” 不是有效的网段。"},
      {"10.1.2.3/8", "“10.1.2.3/8” 不是网段的起始地址，应写成 10.0.0.0/8。"},
      {"0.0.0.0/0", "“0.0.0.0/0” 范围太大，等于接管全部上网流量；要让别的设备经本机上网，请使用出口功能。"},
      {"100.100.0.0/16", "“100.100.0.0/16” 与网内地址段（100.64.0.0/10）重叠，不能广播。"},
      {"127.0.0.0/8", "“127.0.0.0/8” 与本机回环地址重叠，不能广播。"},
      {"239.1.0.0/16", "“239.1.0.0/16” 与组播地址重叠，不能广播。"},
  };
  for (const auto& c : cases) EXPECT_EQ(advertiseRefusal(c.text), c.want) << c.text;
}

TEST(PeerRoutes, LocalNetworksOfUpInterfaces) {
  platform::NetInterface eth{"eth0", 2, true, false, false, true, {{"192.168.1.7", 24, false}, {"fd00:1::7", 64, true}}};
  platform::NetInterface down{"eth1", 3, false, false, false, true, {{"10.9.0.1", 16, false}}};
  platform::NetInterface lo{"lo", 1, true, true, false, false, {{"127.0.0.1", 8, false}}};
  EXPECT_EQ(localNetworksOf({eth, down, lo}),
            (std::vector<std::string>{"192.168.1.0/24", "fd00:1::/64", "127.0.0.0/8"}));
}

}  // namespace
}  // namespace korvane::wg
