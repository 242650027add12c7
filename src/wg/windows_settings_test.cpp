#include "wg/windows_settings.h"

#include <gtest/gtest.h>

#include "wg/recording_runner.h"
#include "wg/split_dns.h"

namespace korvane::wg {
namespace {

using testing::RecordingRunner;
using Args = std::vector<std::string>;

constexpr const char* kEnglishRoutes =
    "\r\n"
    "Publish  Type      Met  Prefix                    Idx  Gateway/Interface Name\r\n"
    "-------  --------  ---  ------------------------  ---  ------------------------\r\n"
    "No       Manual    0    0.0.0.0/0                  31  korvane0\r\n"
    "No       Manual    25   0.0.0.0/0                  14  192.168.31.1\r\n"
    "No       System    256  127.0.0.0/8                 1  Loopback Pseudo-Interface 1\r\n"
    "No       System    256  192.168.31.0/24            14  WLAN\r\n"
    "\r\n";

// Headings, the publish flag and the route type are translated here, and one interface name is
// Chinese. The prefix and the last column still suffice to find 10.0.0.1.
constexpr const char* kChineseRoutes =
    "\r\n"
    "发布     类型      跃点数  前缀                    索引  网关/接口名称\r\n"
    "-------  --------  ---  ------------------------  ---  ------------------------\r\n"
    "否       手动        0  0.0.0.0/0                   12  10.0.0.1\r\n"
    "否       系统      256  127.0.0.0/8                  1  Loopback Pseudo-Interface 1\r\n"
    "否       系统      256  10.0.0.0/24                 12  以太网\r\n";

// Neither default route has a gateway address. "Ethernet 2" also covers an interface name with a
// space, whose last field is just "2".
constexpr const char* kOnlyOnLink =
    "Publish  Type      Met  Prefix                    Idx  Gateway/Interface Name\n"
    "No       Manual    0    0.0.0.0/0                  31  korvane0\n"
    "No       Manual    0    0.0.0.0/0                  32  Ethernet 2\n";

// Kept as one string because the whole script travels as the single argument after -Command.
constexpr const char* kNatEnable =
    "Get-NetIPInterface -AddressFamily IPv4 | Set-NetIPInterface -Forwarding Enabled; $n = Get-NetNat -Name "
    "'t-saly' -ErrorAction SilentlyContinue; if (-not $n) { New-NetNat -Name 't-saly' "
    "-InternalIPInterfaceAddressPrefix '100.64.0.0/10' }";
constexpr const char* kNatLabel = "开启出口失败。需要管理员，以及 Windows 10 或更高版本自带的网络地址转换";

// Runs each settings step on its own and compares the tool and every argument, in order, with the
// expected calls.
TEST(WindowsSettingsTest, EachStepRunsItsExactCommand) {
  struct Case {
    const char* what;
    // Returns void because the ASSERT macros used inside the steps need a function without a
    // result.
    std::function<void(WindowsSettings&)> step;
    // Tool and argument pairs in the order they must run. An empty list means the step must run
    // nothing.
    std::vector<std::pair<std::string, Args>> want;
  };
  const std::vector<Case> cases = {
      {"address /32",
       [](WindowsSettings& s) { ASSERT_TRUE(s.setInterfaceAddress("korvane0", "100.64.3.9/32")); },
       {{"netsh",
         {"interface", "ipv4", "set", "address", "name=korvane0", "source=static", "address=100.64.3.9",
          "mask=255.255.255.255"}}}},
      {"address /10, trimmed",
       [](WindowsSettings& s) { ASSERT_TRUE(s.setInterfaceAddress("korvane0", " 100.64.0.7/10\u3000")); },
       {{"netsh",
         {"interface", "ipv4", "set", "address", "name=korvane0", "source=static", "address=100.64.0.7",
          "mask=255.192.0.0"}}}},
      {"route add",
       [](WindowsSettings& s) { ASSERT_TRUE(s.addRoute("korvane0", "100.64.0.2/32")); },
       {{"netsh",
         {"interface", "ipv4", "add", "route", "prefix=100.64.0.2/32", "interface=korvane0", "metric=1",
          "store=active"}}}},
      {"route delete",
       [](WindowsSettings& s) { s.deleteRoute("korvane0", "10.3.0.0/24"); },
       {{"netsh", {"interface", "ipv4", "delete", "route", "prefix=10.3.0.0/24", "interface=korvane0"}}}},
      {"ipv6 route add goes to the ipv6 context",
       [](WindowsSettings& s) { ASSERT_TRUE(s.addRoute("korvane0", "fd00:1::/64")); },
       {{"netsh",
         {"interface", "ipv6", "add", "route", "prefix=fd00:1::/64", "interface=korvane0", "metric=1",
          "store=active"}}}},
      {"ipv6 route delete",
       [](WindowsSettings& s) { s.deleteRoute("korvane0", "fd00:1::/64"); },
       {{"netsh", {"interface", "ipv6", "delete", "route", "prefix=fd00:1::/64", "interface=korvane0"}}}},
      {"firewall",
       [](WindowsSettings& s) { s.allowFirewall("korvane0", "100.64.3.9/32"); },
       {{"netsh",
         {"advfirewall", "firewall", "add", "rule", "name=Tessaly", "dir=in", "action=allow", "interface=korvane0",
          "localip=100.64.3.9", "profile=any"}}}},
      {"firewall with a text that is not CIDR runs nothing",
       [](WindowsSettings& s) { s.allowFirewall("korvane0", "100.64.3.9"); },
       {}},
      {"NAT on",
       [](WindowsSettings& s) { ASSERT_TRUE(s.syncNAT(true)); },
       {{"powershell", {"-NoProfile", "-NonInteractive", "-Command", kNatEnable}}}},
      {"NAT off",
       [](WindowsSettings& s) { ASSERT_TRUE(s.syncNAT(false)); },
       {{"powershell",
         {"-NoProfile", "-NonInteractive", "-Command",
          "Remove-NetNat -Name 't-saly' -Confirm:$false -ErrorAction SilentlyContinue"}}}},
      {"bypass",
       [](WindowsSettings& s) { ASSERT_TRUE(s.installBypass({"203.0.113.9", "not-an-ip", " 198.51.100.1", "10.9.0.1"})); },
       {{"netsh", {"interface", "ipv4", "show", "route"}},
        {"route", {"ADD", "203.0.113.9", "MASK", "255.255.255.255", "192.168.31.1"}},
        {"route", {"ADD", "10.9.0.1", "MASK", "255.255.255.255", "192.168.31.1"}}}},
      {"bypass with nothing to keep asks for no gateway",
       [](WindowsSettings& s) { ASSERT_TRUE(s.installBypass({})); },
       {}},
      {"nothing to undo when the adapter closes",
       [](WindowsSettings& s) { s.adapterClosed("korvane0"); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh runner per case keeps one step's calls out of the next step's list.
    auto runner = std::make_shared<RecordingRunner>();
    // Needed by the bypass case alone. The other steps rely on unscripted commands succeeding.
    runner->answer("netsh interface ipv4 show route", 0, kEnglishRoutes);
    WindowsSettings settings(runner);
    c.step(settings);
    auto calls = runner->calls();
    // Must be an ASSERT: the loop below indexes want by the position in calls, and a surplus call
    // would read past its end.
    ASSERT_EQ(calls.size(), c.want.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].tool, c.want[i].first);
      EXPECT_EQ(calls[i].args, c.want[i].second);
    }
  }
}

// A failing exit code alone does not decide the result: the output may turn it into success or
// supply the error text.
TEST(WindowsSettingsTest, NetshJudgesFailuresByTheirOutput) {
  struct Case {
    int exitCode;
    std::string output;
    std::string runError;  // the tool could not run
    std::string want;      // "" for success
  };
  // The cases cover success, "already exists" in mixed case, upper case and Chinese, real failures
  // whose text is trimmed, blank output that falls back to "netsh: exit status 1", and a tool that
  // never ran.
  const std::vector<Case> cases = {
      {0, "Ok.\r\n", "", ""},
      {1, "The object already exists.\r\n", "", ""},
      {1, "OBJECT ALREADY EXISTS", "", ""},
      {1, "对象已存在。\r\n", "", ""},
      {1, "\r\nElement not found.\r\n\r\n", "", "Element not found."},
      {1, "The requested operation requires elevation (Run as administrator).\r\n", "",
       "The requested operation requires elevation (Run as administrator)."},
      {1, " \r\n", "", "netsh: exit status 1"},
      {0, "", "run netsh: The system cannot find the file specified", "run netsh: The system cannot find the file specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output + c.runError);
    RecordingRunner runner;
    // A non-empty runError selects refuse, so that row's exit code 0 is not used.
    if (c.runError.empty()) {
      runner.answer("netsh", c.exitCode, c.output);
    } else {
      runner.refuse("netsh", c.runError);
    }
    Status s = runNetsh(runner, {"interface", "ipv4", "show", "x"});
    if (c.want.empty()) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

TEST(WindowsSettingsTest, PowerShellFailureCarriesTheLabelOrIsIgnored) {
  RecordingRunner runner;
  // The same failure answers both calls below: enabling reports it, while disabling swallows it
  // because its label is empty.
  runner.answer("powershell", 1, "\r\nNew-NetNat : Access is denied.\r\n");
  Status on = syncWindowsNAT(runner, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), std::string(kNatLabel) + "：New-NetNat : Access is denied.");
  EXPECT_TRUE(syncWindowsNAT(runner, false));  // removal failures are ignored

  // With no output, the detail after the label is the run's own error, naming the tool and its
  // exit status.
  RecordingRunner silent;
  silent.answer("powershell", 2, "");
  Status quiet = runPowerShell(silent, "x", "做不到");
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "做不到：powershell: exit status 2");

  // A tool that could not start has no output either, so its start error becomes the detail.
  RecordingRunner missing;
  missing.refuse("powershell", "run powershell: not found");
  Status gone = runPowerShell(missing, "x", "做不到");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "做不到：run powershell: not found");
}

TEST(WindowsSettingsTest, AddressFailures) {
  RecordingRunner runner;
  // The prefix length is missing, so parsing fails. The empty call list below shows that netsh was
  // not reached.
  Status bad = setInterfaceAddress(runner, "korvane0", "100.64.3.9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "地址 100.64.3.9: invalid CIDR address: 100.64.3.9");
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_TRUE(runner.calls().empty());

  // The key is just the beginning of the command, so it need not repeat the adapter and address
  // arguments.
  runner.answer("netsh interface ipv4 set address", 1, "Access is denied.\r\n");
  Status denied = setInterfaceAddress(runner, "korvane0", "100.64.3.9/32");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "设置虚拟网卡地址失败（需要管理员权限）: Access is denied.");
  ASSERT_NE(denied.error().cause(), nullptr);
  // The cause keeps netsh's own text without the added prefix, so both levels stay readable.
  EXPECT_EQ(denied.error().cause()->message(), "Access is denied.");
}

// Feeds whole listings to the gateway search and tells its two errors apart: a listing that could
// not be read, and one without a usable gateway.
TEST(WindowsSettingsTest, DefaultGatewayFromRouteListings) {
  struct Case {
    const char* what;
    int exitCode;
    std::string listing;
    std::string want;  // gateway, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"English, after an on-link default route", 0, kEnglishRoutes, "192.168.31.1", true},
      {"Chinese", 0, kChineseRoutes, "10.0.0.1", true},
      {"only on-link default routes", 0, kOnlyOnLink, "读不到当前网关，不能启用出口，否则会把自己和网络断开", false},
      {"an unspecified gateway", 0, "No Manual 0 0.0.0.0/0 3 0.0.0.0\n", "读不到当前网关，不能启用出口，否则会把自己和网络断开", false},
      {"no listing", 1, "The following command was not found: interface ipv4 show route.", "读不到当前网关", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingRunner runner;
    runner.answer("netsh interface ipv4 show route", c.exitCode, c.listing);
    auto g = windowsDefaultGateway(runner);
    if (c.ok) {
      ASSERT_TRUE(g) << g.error().message();
      EXPECT_EQ(*g, c.want);
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().message(), c.want);
      // Neither error wraps a cause, so netsh's output does not appear in it.
      EXPECT_EQ(g.error().cause(), nullptr);
    }
  }
}

TEST(WindowsSettingsTest, BypassStopsAtTheFirstRealFailure) {
  RecordingRunner runner;
  runner.answer("netsh interface ipv4 show route", 0, kChineseRoutes);
  // The "already exists" phrase follows other words here, so it must be found anywhere in the
  // output. This failure is passed over and the loop goes on.
  runner.answer("route ADD 203.0.113.9", 1, "路由添加失败: 对象已存在。\r\n");
  runner.answer("route ADD 198.51.100.1", 1, "The route addition failed: The parameter is incorrect.\r\n\r\n");
  Status s = installWindowsBypass(runner, {"203.0.113.9", "198.51.100.1", "192.0.2.1"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "The route addition failed: The parameter is incorrect.");
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{
                                "netsh interface ipv4 show route",
                                "route ADD 203.0.113.9 MASK 255.255.255.255 10.0.0.1",
                                "route ADD 198.51.100.1 MASK 255.255.255.255 10.0.0.1",
                            }));

  RecordingRunner noGateway;
  noGateway.answer("netsh interface ipv4 show route", 0, kOnlyOnLink);
  Status g = installWindowsBypass(noGateway, {"203.0.113.9"});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "读不到当前网关，不能启用出口，否则会把自己和网络断开");
  // The single call is the route listing. Without a gateway no route command may run.
  EXPECT_EQ(noGateway.calls().size(), 1u);

  RecordingRunner silent;
  silent.answer("netsh interface ipv4 show route", 0, kEnglishRoutes);
  // Empty output makes the error fall back to the exit status, as it does for netsh.
  silent.answer("route", 1, "");
  Status quiet = installWindowsBypass(silent, {"203.0.113.9"});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "route: exit status 1");
}

TEST(WindowsSettingsTest, LeftoverStepsRunTheirExactCommandsAndEachReportsItsOwnFailure) {
  const std::vector<std::pair<std::string, Args>> want = {
      {"netsh", {"advfirewall", "firewall", "delete", "rule", "name=Tessaly"}},
      {"powershell",
       {"-NoProfile", "-NonInteractive", "-Command",
        "Remove-NetNat -Name 't-saly' -Confirm:$false -ErrorAction SilentlyContinue"}},
      {"powershell", {"-NoProfile", "-NonInteractive", "-Command", nrptRemoveCommand()}},
  };
  auto runAll = [](RecordingRunner& run) {
    std::vector<std::pair<std::string, std::string>> outcomes;
    for (const auto& step : windowsLeftoverSteps()) {
      Status s = step.remove(run);
      outcomes.emplace_back(step.what, s ? std::string("ok") : s.error().message());
    }
    return outcomes;
  };
  auto callsOf = [](const RecordingRunner& run) {
    std::vector<std::pair<std::string, Args>> got;
    for (const auto& c : run.calls()) got.emplace_back(c.tool, c.args);
    return got;
  };

  RecordingRunner clean;
  EXPECT_EQ(runAll(clean), (std::vector<std::pair<std::string, std::string>>{{"firewall rule Tessaly", "ok"},
                                                                             {"NAT t-saly", "ok"},
                                                                             {"NRPT rules for .tsaly", "ok"}}));
  EXPECT_EQ(callsOf(clean), want);

  // A rule that is not there and a system without PowerShell: both steps still run, and each
  // says what happened to it.
  RecordingRunner failing;
  failing.answer("netsh advfirewall", 1, "\r\nNo rules match the specified criteria.\r\n\r\n");
  failing.refuse("powershell", "powershell: the system cannot find the file specified");
  EXPECT_EQ(runAll(failing),
            (std::vector<std::pair<std::string, std::string>>{
                {"firewall rule Tessaly", "No rules match the specified criteria."},
                {"NAT t-saly", "NAT t-saly：powershell: the system cannot find the file specified"},
                {"NRPT rules for .tsaly", "NRPT rules for .tsaly：powershell: the system cannot find the file specified"}}));
  EXPECT_EQ(callsOf(failing), want);
}

}  // namespace
}  // namespace korvane::wg
