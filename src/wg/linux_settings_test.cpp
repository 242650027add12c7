/*
 * Checks the exact commands the Linux settings issue, and their order, without touching the
 * system. Most of the tests apply a configuration through the tunnel driver, over a fake TUN
 * device and engine, while a recording runner keeps each command line and gives prepared answers.
 * Each step compares the lines recorded since the last one, so a needless command fails a test
 * just as a missing one does. A few checks call the settings or the route parser directly.
 */
#include "wg/linux_settings.h"

#include <gtest/gtest.h>

#include "wg/fake_backend.h"
#include "wg/recording_runner.h"
#include "wg/test_peers.h"
#include "wg/userspace.h"

namespace korvane::wg {
namespace {

using testing::RecordingRunner;

// The first line has the worse metric and the last has no gateway, so taking either by position
// would give the wrong route.
constexpr const char* kDefaults =
    "default via 10.7.0.1 dev wlan0 proto dhcp src 10.7.0.20 metric 600 \n"
    "default via 10.1.0.1 dev eth0 proto dhcp src 10.1.0.2 metric 100 \n"
    "default dev korvane0 scope link \n";

// The whole command as recorded, tool name first. The text must match tableScript byte for byte,
// with extra rules at the end.
std::string tableWith(const std::string& rules) {
  return "nft add table inet t-saly\ndelete table inet t-saly\nadd table inet t-saly\n"
         "add chain inet t-saly input { type filter hook input priority 0; policy accept; }\n"
         "add rule inet t-saly input iifname \"korvane0\" ip daddr 100.64.0.1 accept\n" +
         rules;
}

// In the order tableScript adds them, since the script is compared as one string.
constexpr const char* kNatRules =
    "add chain inet t-saly forward { type filter hook forward priority 0; policy accept; }\n"
    "add rule inet t-saly forward iifname \"korvane0\" accept\n"
    "add rule inet t-saly forward oifname \"korvane0\" ct state established,related accept\n"
    "add chain inet t-saly postrouting { type nat hook postrouting priority 100; policy accept; }\n"
    "add rule inet t-saly postrouting ip saddr 100.64.0.0/10 oifname != \"korvane0\" masquerade\n";

class LinuxSettingsTest : public ::testing::Test {
 protected:
  LinuxSettingsTest() : u(testing::fakeBackend(world, std::make_shared<LinuxSettings>(runner))) {
    runner->answer("ip -4 route show default", 0, kDefaults);
    // Forwarding starts off, so sharing has to switch it on; the line break must be trimmed before
    // the value is compared.
    runner->answer("sysctl -n net.ipv4.ip_forward", 0, "0\n");
    cfg.PrivateKey = testing::kKey1;
    cfg.Address = "100.64.0.1/32";
    cfg.Peers = {testing::peer("dev-2", "b", testing::kKey2, "100.64.0.2"),
                 testing::peer("dev-3", "c", testing::kKey3, "100.64.0.3")};
  }
  // Empties the record as it reads, so the next call returns only what ran in between.
  std::vector<std::string> commands() {
    auto l = runner->lines();
    runner->clear();
    return l;
  }

  // world and runner must stay declared before u: members are built in this order, and u's
  // initializer already uses both.
  std::shared_ptr<testing::FakeWorld> world = std::make_shared<testing::FakeWorld>();
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  InterfaceConfig cfg;
  userspace u;
};

TEST_F(LinuxSettingsTest, ApplyAgainChangesNothingAndTeardownRemovesWhatWasMade) {
  ASSERT_TRUE(u.applyUserspace(cfg));
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            "ip link set dev korvane0 mtu 1280 up",
                            "ip address add 100.64.0.1/32 dev korvane0",
                            "ip route add 100.64.0.2/32 dev korvane0 metric 1",
                            "ip route add 100.64.0.3/32 dev korvane0 metric 1",
                            tableWith(""),
                        }));
  // The same configuration again must run no command at all.
  ASSERT_TRUE(u.applyUserspace(cfg));
  EXPECT_TRUE(commands().empty());

  // Exit node used, connection shared, a new address.
  cfg.ExitPeer = "dev-2";
  // Two halves that cover all of IPv4 and, being more specific, win over the default route without
  // replacing it, so the gateway can still be read from it.
  cfg.ExtraRoutes = {"0.0.0.0/1", "128.0.0.0/1"};
  // Only the IPv4 address gets a host route; the IPv6 one and the text that is no address are
  // passed over.
  cfg.Bypass = {"198.51.100.1", "2001:db8::1", "bad"};
  cfg.ProvideNAT = true;
  cfg.Address = "100.64.0.9/32";
  ASSERT_TRUE(u.applyUserspace(cfg));
  auto lines = commands();
  std::string table = tableWith(kNatRules);
  table.replace(table.find("100.64.0.1"), 10, "100.64.0.9");
  // The host route comes before the two wide routes, so the bypassed host is never drawn into the
  // tunnel. The peer routes and the link are already in place and do not appear.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ip -4 route show default",
                       "ip route add 198.51.100.1/32 via 10.1.0.1 dev eth0",
                       "ip address del 100.64.0.1/32 dev korvane0",
                       "ip address add 100.64.0.9/32 dev korvane0",
                       "ip route add 0.0.0.0/1 dev korvane0 metric 1",
                       "ip route add 128.0.0.0/1 dev korvane0 metric 1",
                       "sysctl -n net.ipv4.ip_forward",
                       "sysctl -q -w net.ipv4.ip_forward=1",
                       table,
                   }));
  // Only the gateway is read again, since it may have changed; it has not, so nothing is written.
  ASSERT_TRUE(u.applyUserspace(cfg));
  EXPECT_EQ(commands(), std::vector<std::string>{"ip -4 route show default"});

  u.teardownUserspace("");
  // No command for the address or the tunnel routes, which go with the adapter.
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            "nft delete table inet t-saly",
                            "ip route del 198.51.100.1/32 via 10.1.0.1 dev eth0",
                            "sysctl -q -w net.ipv4.ip_forward=0",
                        }));
}

// Ending the sharing rewrites the table with the inbound rule alone. As forwarding was already on,
// neither this step nor the teardown may write ip_forward.
TEST_F(LinuxSettingsTest, SharingStopsWithoutTheTable) {
  cfg.ProvideNAT = true;
  runner->answer("sysctl -n", 0, "1\n");  // forwarding already on: left as found
  ASSERT_TRUE(u.applyUserspace(cfg));
  (void)commands();
  cfg.ProvideNAT = false;
  ASSERT_TRUE(u.applyUserspace(cfg));
  EXPECT_EQ(commands(), std::vector<std::string>{tableWith("")});
  u.teardownUserspace("");
  EXPECT_EQ(commands(), std::vector<std::string>{"nft delete table inet t-saly"});
}

TEST_F(LinuxSettingsTest, FailuresNameTheToolAndTheRemedy) {
  // The program cannot be started, so there is no output and the message must carry the runner's
  // own error after the command.
  runner->refuse("ip", "exec: \"ip\": executable file not found in $PATH");
  Status noIp = u.applyUserspace(cfg);
  ASSERT_FALSE(noIp);
  EXPECT_EQ(noIp.error().message(),
            "设置虚拟网卡地址失败（需要管理员权限）: ip link set dev korvane0 mtu 1280 up: exec: \"ip\": executable file "
            "not found in $PATH");

  // ip works again, except for the one route refused below.
  runner->answer("ip", 0, "");
  runner->answer("ip route add 100.64.0.3/32", 2, "RTNETLINK answers: Operation not permitted\n");
  // A refused route is left out (and tried again next time); the tunnel still comes up.
  Status route = u.applyUserspace(cfg);
  ASSERT_TRUE(route) << route.error().message();
  EXPECT_FALSE(u.installedRoutes().contains("100.64.0.3/32"));
  EXPECT_TRUE(u.userspaceRunning("korvane0"));

  // A route that already exists now counts as made, so the failure comes from nft alone.
  runner->answer("ip route add 100.64.0.3/32", 2, "RTNETLINK answers: File exists\n");
  runner->answer("nft", 1, "Error: Could not process rule: Operation not permitted\n");
  cfg.ProvideNAT = true;
  Status nat = u.applyUserspace(cfg);
  ASSERT_FALSE(nat);
  // The script appears as <script>, so the message stays on one line.
  EXPECT_EQ(nat.error().message(),
            "开启出口失败。需要 root 权限，以及内核的 nftables 网络地址转换（nft 命令）：nft <script>: Error: Could not "
            "process rule: Operation not permitted");
  EXPECT_TRUE(u.installedRoutes().empty());  // the failed apply closed the adapter
  EXPECT_FALSE(u.userspaceRunning("korvane0"));

  // Only an on-link default is left, so there is no gateway for the host route. nft would still
  // fail too, but the bypass comes before NAT and its error is the one returned.
  runner->answer("ip -4 route show default", 0, "default dev ppp0 scope link\n");
  cfg.ExitPeer = "dev-2";
  cfg.Bypass = {"198.51.100.1"};
  Status gateway = u.applyUserspace(cfg);
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error().message(),
            "无法保留控制面的直连路由，已取消把流量送进隧道，避免断网: 读不到当前网关，不能启用出口，否则会把自己和网络断开");

  // A fresh object with no driver around it shows what the settings themselves refuse.
  LinuxSettings direct(runner);
  runner->clear();
  // A quote could end the quoted name in the nftables script, so the name must be refused before
  // any command runs.
  Status quoted = direct.setInterfaceAddress("tun\"0", "100.64.0.1/32");
  ASSERT_FALSE(quoted);
  EXPECT_TRUE(runner->calls().empty());
  // No prefix length is assumed for a bare address.
  Status notCidr = direct.setInterfaceAddress("korvane0", "100.64.0.1");
  ASSERT_FALSE(notCidr);
  EXPECT_EQ(notCidr.error().message(), "地址 100.64.0.1: invalid CIDR address: 100.64.0.1");
}

TEST(LinuxDefaultRouteTest, LowestMetricThroughAGateway) {
  auto g = parseDefaultRoute(kDefaults);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->gateway, "10.1.0.1");
  EXPECT_EQ(g->device, "eth0");
  // No metric, and a last word without a value: the route must still be found.
  auto plain = parseDefaultRoute("default via 192.168.1.1 dev enp3s0 onlink\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->gateway, "192.168.1.1");
  EXPECT_FALSE(parseDefaultRoute("default dev korvane0 scope link\n"));
  EXPECT_FALSE(parseDefaultRoute(""));
  // Has a gateway and a device but is no default route, so it must not be taken for one.
  EXPECT_FALSE(parseDefaultRoute("10.0.0.0/8 via 10.1.0.1 dev eth0\n"));
}

}  // namespace
}  // namespace korvane::wg
