/*
 * Runs the tunnel driver against a fake device and engine and a runner that records command lines,
 * so no adapter, socket or system setting is touched. Each test applies a configuration, often
 * several in a row, and compares what reached the two fakes: the engine's set texts and device
 * counts in `world`, the system commands in `runner`. Commands are compared as whole lines and in
 * order, so a change of wording or sequence in the driver shows up here. The counts in `world` add
 * up over a test, while the command list starts again each time it is read. Failures are staged by
 * giving a fake a refusal before the apply that should meet it.
 */
#include "wg/userspace.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/system.h"
#include "wg/fake_backend.h"
#include "wg/recording_runner.h"
#include "wg/test_dir.h"
#include "wg/test_peers.h"
#include "wg/windows_settings.h"

namespace korvane::wg {
namespace {

using testing::FakeWorld;
using testing::RecordingRunner;
using testing::kKey1;
using testing::kKey2;
using testing::kKey3;
using testing::kShortKey;

// A default route whose last column is an address, which the driver takes as the gateway for
// bypass hosts.
constexpr const char* kRoutes = "No       Manual    0    0.0.0.0/0                  14  192.168.31.1\r\n";

// The /32 of the configured address turns into mask 255.255.255.255. Some tests also use this line
// as the key for a staged refusal, so it must match the driver's command exactly.
constexpr const char* kAddress = "netsh interface ipv4 set address name=korvane0 source=static address=100.64.0.1 mask=255.255.255.255";
constexpr const char* kFirewall = "netsh advfirewall firewall add rule name=Tessaly dir=in action=allow interface=korvane0 localip=100.64.0.1 profile=any";
// Expected from every successful apply that does not share the connection, the first one included.
// SilentlyContinue keeps PowerShell quiet when there is no such NAT to remove.
constexpr const char* kNatOff = "powershell -NoProfile -NonInteractive -Command Remove-NetNat -Name 't-saly' -Confirm:$false -ErrorAction SilentlyContinue";

// IPv4 on korvane0 only; the one IPv6 route is spelled out where it is expected. The prefix must
// be given with its host bits cleared, as the driver issues it.
std::string addRoute(const std::string& prefix) {
  return "netsh interface ipv4 add route prefix=" + prefix + " interface=korvane0 metric=1 store=active";
}

// The name is "peer " plus the id, so an error that itself starts with "peer" reads "peer peer
// dev-9 ...".
types::Peer peer(std::string id, std::string key, std::string ip) {
  return testing::peer(id, "peer " + id, std::move(key), std::move(ip));
}

// A valid two-peer configuration and a driver over fresh fakes for each test.
class UserspaceTest : public ::testing::Test {
 protected:
  // `u` is built from `world` and `runner`, which works because members are initialised in the
  // order they are declared, not in the order written here.
  UserspaceTest() : u(testing::fakeBackend(world, std::make_shared<WindowsSettings>(runner))) {
    runner->answer("netsh interface ipv4 show route", 0, kRoutes);
    cfg.PrivateKey = kKey1;
    cfg.Address = "100.64.0.1/32";
    cfg.ListenPort = 41641;
    cfg.Peers = {peer("dev-2", kKey2, "100.64.0.2"), peer("dev-3", kKey3, "100.64.0.3")};
    cfg.ConfPath = platform::joinPath(dir.path(), "korvane0.conf");
  }

  // Hands over the commands since the last call and forgets them, so each expectation covers just
  // the applies in between. A bare call discards the setup's commands.
  std::vector<std::string> commands() {
    auto l = runner->lines();
    runner->clear();
    return l;
  }

  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  TestDir dir;
  InterfaceConfig cfg;
  // Declared last: built after the fakes it uses, and destroyed first, while the folder and both
  // fakes still exist.
  userspace u;
};

TEST_F(UserspaceTest, FirstApplyMakesTheAdapterThenEachSettingInOrder) {
  ASSERT_TRUE(u.Apply(cfg));
  EXPECT_EQ(world->created, std::vector<std::string>{"korvane0"});
  EXPECT_EQ(world->lastSet(), *buildUAPI(cfg));
  // Routes come after the address and before the inbound rule, one /32 for each peer's virtual
  // address.
  EXPECT_EQ(commands(), (std::vector<std::string>{kAddress, addRoute("100.64.0.2/32"), addRoute("100.64.0.3/32"),
                                                  kFirewall, kNatOff}));
  EXPECT_TRUE(u.userspaceRunning("korvane0"));
  // An empty name asks about whichever adapter is up.
  EXPECT_TRUE(u.userspaceRunning(""));
  EXPECT_FALSE(u.userspaceRunning("other"));
  auto file = platform::readFile(cfg.ConfPath);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, cfg.Render());
}

TEST_F(UserspaceTest, ReapplyReusesTheAdapterAndTouchesOnlyChangedRoutes) {
  ASSERT_TRUE(u.Apply(cfg));
  (void)commands();
  ASSERT_TRUE(u.Apply(cfg));
  // Address, inbound rule and NAT are issued again on each apply; routes alone are compared with
  // what is already installed.
  EXPECT_EQ(commands(), (std::vector<std::string>{kAddress, kFirewall, kNatOff}));  // no route command

  cfg.Peers.pop_back();
  // Three entries make one route: the spaces are trimmed, the empty entry is dropped and the
  // duplicate merges with the first.
  cfg.ExtraRoutes = {" 10.3.0.0/24 ", "", "10.3.0.0/24"};
  ASSERT_TRUE(u.Apply(cfg));
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            kAddress,
                            "netsh interface ipv4 delete route prefix=100.64.0.3/32 interface=korvane0",
                            addRoute("10.3.0.0/24"),
                            kFirewall,
                            kNatOff,
                        }));
  EXPECT_EQ(world->created.size(), 1u);
  // Nothing changed for the engine in the second apply, and the third only lost a peer.
  EXPECT_EQ(world->sets.size(), 2u);
  EXPECT_EQ(world->lastSet(), std::string("public_key=") + testing::kHex3 + "\nremove=true\n");
  EXPECT_EQ(u.installedRoutes(), (std::set<std::string>{"100.64.0.2/32", "10.3.0.0/24"}));
}

// Only an engine that took the last set is given a difference; any other starts from the
// whole text, so it never keeps a peer or range nobody asked for.
TEST_F(UserspaceTest, WholeTextForEveryEngineThatMayHoldSomethingElse) {
  ASSERT_TRUE(u.applyUserspace(cfg));
  EXPECT_EQ(world->lastSet(), *buildUAPI(cfg));
  auto joined = cfg;
  joined.Peers.push_back(peer("dev-4", testing::kKey4, "100.64.0.4"));
  ASSERT_TRUE(u.applyUserspace(joined));
  // A joining peer is sent alone, without the device's own key or port and without the peers
  // already held.
  EXPECT_EQ(world->lastSet(), std::string("public_key=") + testing::kHex4 +
                                  "\nreplace_allowed_ips=true\nallowed_ip=100.64.0.4/32\n"
                                  "persistent_keepalive_interval=25\n");

  // A refused set: the next apply, on a new engine, gets everything again.
  world->refuseSetContaining = "10.9.9.9";
  // The fake refuses any set text containing the staged string, here brought in as a subnet of
  // dev-2.
  auto refused = joined;
  refused.PeerCIDRs["dev-2"] = {"10.9.9.9/33"};
  ASSERT_FALSE(u.applyUserspace(refused));
  world->refuseSetContaining.reset();
  ASSERT_TRUE(u.applyUserspace(joined));
  EXPECT_EQ(world->lastSet(), *buildUAPI(joined));

  // The same after a failure past the set, a teardown, another adapter and a vanished device.
  runner->answer(kAddress, 1, "Access is denied.\r\n");
  // The engine has already taken this set when the address is refused. It is closed all the same,
  // so the next apply must not work from a difference.
  ASSERT_FALSE(u.applyUserspace(cfg));
  runner->answer(kAddress, 0, "");
  ASSERT_TRUE(u.applyUserspace(joined));
  EXPECT_EQ(world->lastSet(), *buildUAPI(joined));
  u.teardownUserspace("");
  ASSERT_TRUE(u.applyUserspace(joined));
  EXPECT_EQ(world->lastSet(), *buildUAPI(joined));
  joined.Name = "korvane1";
  ASSERT_TRUE(u.applyUserspace(joined));
  EXPECT_EQ(world->lastSet(), *buildUAPI(joined));
  world->onGone();
  ASSERT_TRUE(u.applyUserspace(joined));
  EXPECT_EQ(world->lastSet(), *buildUAPI(joined));
  // Six devices: the first apply, then one each after the refused set, the refused address, the
  // teardown, the change of name and the vanished device. The applies of `joined` and `refused` at
  // the start reused the first.
  EXPECT_EQ(world->created.size(), 6u);
  // And the configuration file stays whole whatever the engine was told.
  auto left = joined;
  // dev-4 was added last, so it is the peer that goes. The engine hears one removal while the file
  // is rewritten in full.
  left.Peers.pop_back();
  ASSERT_TRUE(u.Apply(left));
  EXPECT_EQ(world->lastSet(), std::string("public_key=") + testing::kHex4 + "\nremove=true\n");
  EXPECT_EQ(*platform::readFile(left.ConfPath), left.Render());
}

TEST_F(UserspaceTest, TeardownThenApplyAddsEveryRouteAgain) {
  ASSERT_TRUE(u.Apply(cfg));
  u.teardownUserspace("other");  // another adapter's name: nothing happens
  EXPECT_TRUE(u.userspaceRunning(""));
  u.teardownUserspace("");
  EXPECT_FALSE(u.userspaceRunning(""));
  EXPECT_EQ(world->engineCloses, 1);
  EXPECT_GE(world->tunCloses, 1);
  // The route record must go with the adapter. If it stayed, the next apply would think the routes
  // were in place and skip them.
  EXPECT_TRUE(u.installedRoutes().empty());
  (void)commands();
  u.teardownUserspace("korvane0");  // none runs: still fine
  EXPECT_TRUE(commands().empty());

  ASSERT_TRUE(u.Apply(cfg));
  EXPECT_EQ(world->created.size(), 2u);
  auto lines = commands();
  // Exactly one add each, on an apply that would issue none had the engine still been running.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), addRoute("100.64.0.2/32")), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), addRoute("100.64.0.3/32")), 1);
}

// An engine is reused only for the adapter it was made for; a new name costs one close and one new
// device.
TEST_F(UserspaceTest, AnotherAdapterNameClosesTheOldEngineFirst) {
  ASSERT_TRUE(u.Apply(cfg));
  cfg.Name = "korvane1";
  ASSERT_TRUE(u.Apply(cfg));
  EXPECT_EQ(world->created, (std::vector<std::string>{"korvane0", "korvane1"}));
  EXPECT_EQ(world->engineCloses, 1);
  EXPECT_FALSE(u.userspaceRunning("korvane0"));
  EXPECT_TRUE(u.userspaceRunning("korvane1"));
}

// A route the system refuses costs that route only: the rest of the tunnel comes up, and the
// next apply tries the refused one again.
TEST_F(UserspaceTest, RefusedRoutesAreSkippedNotFatal) {
  // Both answers have exit code 1, but "already exists" counts as installed because the route is
  // there. The other answer is a real refusal and stays out of the record.
  runner->answer(addRoute("100.64.0.2/32"), 1, "The object already exists.\r\n");
  runner->answer(addRoute("100.64.0.3/32"), 1, "The parameter is incorrect.\r\n");
  cfg.ExtraRoutes = {"10.1.2.3/8", "not-a-prefix", "fd00:50::/64"};
  ASSERT_TRUE(u.applyUserspace(cfg));
  EXPECT_EQ(u.installedRoutes(), (std::set<std::string>{"100.64.0.2/32", "10.0.0.0/8", "fd00:50::/64"}));
  EXPECT_TRUE(u.userspaceRunning(""));
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            kAddress, addRoute("10.0.0.0/8"), addRoute("100.64.0.2/32"), addRoute("100.64.0.3/32"),
                            "netsh interface ipv6 add route prefix=fd00:50::/64 interface=korvane0 metric=1 "
                            "store=active",
                            kFirewall, kNatOff}));

  runner->answer(addRoute("100.64.0.3/32"), 0, "");
  cfg.ExtraRoutes = {"10.0.0.0/8"};
  ASSERT_TRUE(u.applyUserspace(cfg));
  EXPECT_EQ(world->created.size(), 1u);
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            kAddress, "netsh interface ipv6 delete route prefix=fd00:50::/64 interface=korvane0",
                            addRoute("100.64.0.3/32"), kFirewall, kNatOff}));
}

// A tunnel whose apply failed is not left behind: the caller reports it as not connected, so
// nothing may still be routed into it.
TEST_F(UserspaceTest, FailedApplyClosesTheAdapter) {
  ASSERT_TRUE(u.Apply(cfg));
  (void)commands();

  auto broken = cfg;
  broken.Peers.push_back(peer("dev-9", kShortKey, "100.64.0.9"));
  Status s = u.applyUserspace(broken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "peer peer dev-9 public key: key must be 32 bytes, got 31");
  EXPECT_FALSE(u.userspaceRunning("korvane0"));
  // The fault lies in the new configuration, yet the tunnel that was running is closed too.
  EXPECT_EQ(world->engineCloses, 1);
  EXPECT_TRUE(u.installedRoutes().empty());

  ASSERT_TRUE(u.Apply(cfg));
  world->refuseSetContaining = "10.9.9.9";
  auto refused = cfg;
  refused.PeerCIDRs["dev-2"] = {"10.9.9.9/33"};
  Status r = u.applyUserspace(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "配置隧道失败: invalid allowed ip");
  EXPECT_EQ(r.error().code(), 22);
  EXPECT_FALSE(u.userspaceRunning("korvane0"));
  EXPECT_EQ(world->engineCloses, 2);

  // The system refusing the adapter's address closes the new adapter as well.
  runner->answer(kAddress, 1, "Access is denied.\r\n");
  ASSERT_FALSE(u.applyUserspace(cfg));
  EXPECT_FALSE(u.userspaceRunning(""));
  EXPECT_EQ(world->engineCloses, 3);
  // One device for each of the two applies that succeeded, and one for the apply whose address was
  // refused.
  EXPECT_EQ(world->created.size(), 3u);
}

TEST_F(UserspaceTest, AddressThatIsNotCidrFailsBeforeAnythingIsMade) {
  cfg.Address = "100.64.0.1";
  // With an exit and a bypass host set, an apply would normally begin with the gateway query. The
  // empty call list below therefore shows that the address is checked even before that.
  cfg.ExitPeer = "dev-2";
  cfg.Bypass = {"198.51.100.1"};
  Status s = u.Apply(cfg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "地址 100.64.0.1: invalid CIDR address: 100.64.0.1\n已写入配置: " + cfg.ConfPath);
  EXPECT_TRUE(world->created.empty());
  EXPECT_TRUE(runner->calls().empty());
}

// The bypass host's route must exist before anything is routed into the tunnel, or the new routes
// would capture its traffic as well.
TEST_F(UserspaceTest, ExitNodeKeepsTheBypassHostsOnTheGatewayFirst) {
  cfg.ExitPeer = "dev-3";
  cfg.ExtraRoutes = {"0.0.0.0/1", "128.0.0.0/1"};
  cfg.Bypass = {"198.51.100.1"};
  ASSERT_TRUE(u.applyUserspace(cfg));
  auto lines = commands();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "netsh interface ipv4 show route");
  EXPECT_EQ(lines[1], "route ADD 198.51.100.1 MASK 255.255.255.255 192.168.31.1");
  EXPECT_EQ(lines[2], kAddress);
  EXPECT_NE(world->lastSet().find("allowed_ip=0.0.0.0/0\n"), std::string::npos);

  // No hosts to keep: no gateway query, no route command.
  cfg.Bypass.clear();
  ASSERT_TRUE(u.applyUserspace(cfg));
  EXPECT_EQ(commands(), (std::vector<std::string>{kAddress, kFirewall, kNatOff}));

  // Without a gateway the tunnel must not take all traffic.
  u.teardownUserspace("");
  // This default route ends in an interface name where the gateway's address would stand, so there
  // is no next hop for the bypass host.
  runner->answer("netsh interface ipv4 show route", 0, "No Manual 0 0.0.0.0/0 31 korvane0\r\n");
  cfg.Bypass = {"198.51.100.1"};
  Status s = u.applyUserspace(cfg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "无法保留控制面的直连路由，已取消把流量送进隧道，避免断网: 读不到当前网关，不能启用出口，否则会把自己和网络断开");
  // The apply stops at the query: no address is set and no route is added.
  EXPECT_EQ(commands(), std::vector<std::string>{"netsh interface ipv4 show route"});
  EXPECT_TRUE(u.installedRoutes().empty());
}

TEST_F(UserspaceTest, SharingTheConnectionEnablesTheNat) {
  cfg.ProvideNAT = true;
  // The short key answers whichever PowerShell command turns the NAT on, so its full text is not
  // pinned here.
  runner->answer("powershell", 1, "New-NetNat : Access is denied.\r\n");
  Status s = u.applyUserspace(cfg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "开启出口失败。需要管理员，以及 Windows 10 或更高版本自带的网络地址转换：New-NetNat : Access is denied.");
  // NAT is the last step, but its failure takes the whole tunnel down, unlike a refused route.
  EXPECT_FALSE(u.userspaceRunning(""));
}

TEST_F(UserspaceTest, DeviceAndEngineFailures) {
  world->failTun = "Access is denied.";
  Status tun = u.applyUserspace(cfg);
  ASSERT_FALSE(tun);
  EXPECT_EQ(tun.error().message(), "创建虚拟网卡失败。首次连接需要管理员权限，以便安装内置的 Wintun 驱动: Access is denied.");

  world->failTun.reset();
  // Here the device is made and the engine then fails to come up, so both have to be closed; the
  // earlier failure left nothing to close.
  world->failUp = "bind: address already in use";
  Status up = u.applyUserspace(cfg);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "启动内置 WireGuard 失败: bind: address already in use");
  EXPECT_EQ(world->engineCloses, 1);
  EXPECT_EQ(world->tunCloses, 1);
  EXPECT_FALSE(u.userspaceRunning(""));
  EXPECT_EQ(u.counters(), (Traffic{0, 0}));
  // No system command may run before the engine is up.
  EXPECT_TRUE(runner->calls().empty());

  world->failUp.reset();
  ASSERT_TRUE(u.applyUserspace(cfg));
  // The device whose engine failed counts as made; the refused one does not.
  EXPECT_EQ(world->created.size(), 2u);
}

// The relay is known before the tunnel is up, and stays known through a device made again.
TEST_F(UserspaceTest, RelayHostsReachTheRunningEngineAndEveryLaterOne) {
  const std::vector<std::string> hosts{"192.0.2.7:3478"};
  ASSERT_TRUE(u.setRelayHosts(hosts));
  ASSERT_TRUE(u.applyUserspace(cfg));
  ASSERT_TRUE(u.setRelayHosts({"192.0.2.8:3478"}));
  world->onGone();
  ASSERT_TRUE(u.applyUserspace(cfg));
  std::lock_guard lock(world->mu);
  // The first entry comes from the engine's creation, the second from the call while it runs, and
  // the third from the replacement engine, which gets the latest list rather than the first.
  EXPECT_EQ(world->relayHosts, (std::vector<std::vector<std::string>>{
                                   hosts, {"192.0.2.8:3478"}, {"192.0.2.8:3478"}}));
}

TEST_F(UserspaceTest, ADeviceThatVanishedIsMadeAgain) {
  ASSERT_TRUE(u.applyUserspace(cfg));
  world->onGone();
  // The loss shows at once, without waiting for the next apply.
  EXPECT_FALSE(u.userspaceRunning("korvane0"));
  ASSERT_TRUE(u.applyUserspace(cfg));
  EXPECT_EQ(world->created.size(), 2u);
  EXPECT_TRUE(u.userspaceRunning("korvane0"));
}

TEST_F(UserspaceTest, CountersSumEveryPeer) {
  EXPECT_EQ(u.counters(), (Traffic{0, 0}));
  ASSERT_TRUE(u.applyUserspace(cfg));
  world->getText = "private_key=01\npublic_key=02\nrx_bytes=1000\ntx_bytes=2000\npublic_key=03\nrx_bytes=24\ntx_bytes=6\nerrno=0\n";
  // Received is 1000 + 24 and sent 2000 + 6; the key and errno lines add nothing.
  EXPECT_EQ(u.counters(), (Traffic{1024, 2006}));
}

TEST_F(UserspaceTest, EngineFailureNamesTheWrittenFile) {
  world->failTun = "no device";
  Status s = u.Apply(cfg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "创建虚拟网卡失败。首次连接需要管理员权限，以便安装内置的 Wintun 驱动: no device\n已写入配置: " + cfg.ConfPath);
  // The path is added around the original error, which stays reachable as the cause.
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_TRUE(s.error().cause()->contains("no device"));
  EXPECT_TRUE(platform::fileExists(cfg.ConfPath));

  // A file that cannot be written stops everything before the engine.
  auto unwritable = cfg;
  // A path below a regular file cannot be created, whatever rights the test runs with.
  unwritable.ConfPath = platform::joinPath(cfg.ConfPath, "inside-a-file.conf");
  world->failTun.reset();
  EXPECT_FALSE(u.Apply(unwritable));
  // With the device failure lifted, an engine could have been made; that none was shows the write
  // error ended the apply.
  EXPECT_TRUE(world->created.empty());
}

TEST_F(UserspaceTest, DefaultFileGoesToTheCacheFolder) {
  const auto savedXdg = platform::getEnv("XDG_CACHE_HOME");
  const auto savedLocal = platform::getEnv("LOCALAPPDATA");
  // Both variables are set so the test holds whichever one the platform's cache folder follows.
  platform::setEnv("XDG_CACHE_HOME", dir.path());
  platform::setEnv("LOCALAPPDATA", dir.path());
  cfg.ConfPath.clear();
  cfg.Name.clear();
  Status s = u.Apply(cfg);
  // Restored before the assertion, which returns from the test on failure and would otherwise
  // leave later tests with the redirected folder.
  platform::setEnv("XDG_CACHE_HOME", savedXdg);
  platform::setEnv("LOCALAPPDATA", savedLocal);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(platform::fileExists(platform::joinPath(platform::joinPath(dir.path(), "korvane"), "korvane0.conf")));
  // The empty name fell back to korvane0, for the adapter as well as for the file.
  EXPECT_EQ(world->created, std::vector<std::string>{"korvane0"});
}

}  // namespace
}  // namespace korvane::wg
