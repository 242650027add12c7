// When the controller tells the system's resolver to send ".tsaly" to the mesh responder, and
// when it takes that back: the real split DNS of each system over a runner that records the
// command lines.
#include <gtest/gtest.h>

#include <stop_token>

#include "app/testing/flow_fixture.h"
#include "meshdns/dns.h"
#include "wg/recording_runner.h"
#include "wg/split_dns.h"

namespace korvane::app {
namespace {

using wg::testing::RecordingRunner;
using State = SystemDNS::State;

std::string powershell(const std::string& command) {
  return "powershell -NoProfile -NonInteractive -Command " + command;
}

class SplitDnsTest : public testing::FlowTest {
 protected:
  void useWindows() { tunnel->setSplitDns(wg::windowsSplitDns(runner)); }
  void useLinux() { tunnel->setSplitDns(wg::linuxSplitDns(runner)); }
  Status meshDNS(bool on) { return app->SetFeatures(on, false, "", {}); }
  // The lines run since the last call.
  std::vector<std::string> taken() {
    auto lines = runner->lines();
    runner->clear();
    return lines;
  }
  // What turning the feature on runs on Windows for the responder the App bound: the NRPT
  // names servers without a port, so a responder that could not have 53 gets no rule.
  std::vector<std::string> windowsOn() const {
    const std::string addr = app->DNSAddr();
    if (!addr.ends_with(":53")) return {};
    return {powershell(wg::nrptAddCommand(addr.substr(0, addr.size() - 3)))};
  }

  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  const std::string removeRules = powershell(wg::nrptRemoveCommand());
};

TEST_F(SplitDnsTest, WindowsRuleFollowsTheFeatureTheTunnelAndSignOut) {
  useWindows();
  ASSERT_TRUE(signInLin());
  // The first change of the system resolver is the sweep; with the feature off nothing is added.
  EXPECT_EQ(taken(), std::vector<std::string>{removeRules});
  EXPECT_EQ(app->SystemDNSState().state, State::kNone);

  ASSERT_TRUE(meshDNS(true));
  ASSERT_FALSE(app->DNSAddr().empty());
  EXPECT_EQ(taken(), windowsOn());
  EXPECT_EQ(app->SystemDNSState().state, app->DNSAddr().ends_with(":53") ? State::kSet : State::kFailed);

  // A heartbeat that changes nothing runs nothing.
  ASSERT_TRUE(app->Refresh());
  EXPECT_TRUE(taken().empty());

  ASSERT_TRUE(meshDNS(false));
  EXPECT_EQ(taken(), std::vector<std::string>{removeRules});
  EXPECT_EQ(app->SystemDNSState().state, State::kNone);

  ASSERT_TRUE(meshDNS(true));
  EXPECT_EQ(taken(), windowsOn());
  ASSERT_TRUE(app->Disconnect());
  EXPECT_EQ(taken(), std::vector<std::string>{removeRules});
  EXPECT_EQ(app->SystemDNSState().state, State::kNone);
  ASSERT_FALSE(app->DNSAddr().empty()) << "the responder itself stays while the feature is on";

  ASSERT_TRUE(app->Connect());
  EXPECT_EQ(taken(), windowsOn());
  ASSERT_TRUE(app->Logout());
  EXPECT_EQ(taken(), std::vector<std::string>{removeRules});
  EXPECT_EQ(app->SystemDNSState().state, State::kNone);
}

TEST_F(SplitDnsTest, WindowsQuitTakesTheRuleBackAndNothingIsSetAfterIt) {
  useWindows();
  ASSERT_TRUE(signInLin());
  ASSERT_TRUE(meshDNS(true));
  (void)taken();
  app->Quit();
  EXPECT_EQ(taken(), std::vector<std::string>{removeRules});
  // A heartbeat or a connect still finishing while the program ends sets nothing again.
  ASSERT_TRUE(app->Connect());
  app->syncDNS();
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(app->SystemDNSState().state, State::kNone);
}

TEST_F(SplitDnsTest, StartUpSweepsBeforeAnythingElse) {
  useWindows();
  ASSERT_TRUE(signInLin());
  ASSERT_TRUE(meshDNS(true));
  // A new run of the program over the same data folder, as after a crash.
  app = newApp();
  runner->clear();
  std::stop_source stop;
  stop.request_stop();
  app->Run(stop.get_token());
  EXPECT_EQ(taken(), std::vector<std::string>{removeRules});
  ASSERT_TRUE(app->Connect());
  app->syncDNS();  // as the panel does after a sign-in
  EXPECT_EQ(taken(), windowsOn()) << "one sweep per run";
}

TEST_F(SplitDnsTest, LinuxLinkGetsTheResponderItBound) {
  useLinux();
  ASSERT_TRUE(signInLin());
  EXPECT_TRUE(taken().empty()) << "the link's settings go with the link: no sweep to run";
  ASSERT_TRUE(meshDNS(true));
  const std::string addr = app->DNSAddr();
  const std::string server = addr.ends_with(":53") ? addr.substr(0, addr.size() - 3) : addr;
  const std::vector<std::string> on = {
      "resolvectl domain korvane0 ~tsaly",
      "resolvectl default-route korvane0 false",
      "resolvectl dns korvane0 " + server,
  };
  EXPECT_EQ(taken(), on);
  EXPECT_EQ(app->SystemDNSState(), (SystemDNS{State::kSet, ""}));
  // Reconnecting makes a new link, which has none of the old one's settings.
  ASSERT_TRUE(app->Connect());
  EXPECT_EQ(taken(), on);
  ASSERT_TRUE(meshDNS(false));
  EXPECT_EQ(taken(), std::vector<std::string>{"resolvectl revert korvane0"});
}

TEST_F(SplitDnsTest, AResponderStartedWhileConnectedIsHandedOver) {
  // The panel signs in (connects) first and starts the responder afterwards; a program started
  // again with the feature saved connects before it has a responder, too.
  useLinux();
  ASSERT_TRUE(signInLin());
  ASSERT_TRUE(meshDNS(true));
  tunnel->setRunning(false);
  app = newApp();
  ASSERT_TRUE(app->Connect());
  (void)taken();
  EXPECT_EQ(app->SystemDNSState().state, State::kNone) << "no responder yet";
  app->syncDNS();
  EXPECT_EQ(taken().size(), 3u);
  EXPECT_EQ(app->SystemDNSState().state, State::kSet);
}

TEST_F(SplitDnsTest, AFailureNeverFailsTheConnectAndNamesStillAnswer) {
  struct Case {
    const char* what;
    bool windows;
    std::function<void(RecordingRunner&)> setUp;
    SystemDNS want;
  };
  const std::vector<Case> cases = {
      {"no resolved", false, [](RecordingRunner& r) { r.refuse("resolvectl", "exec: \"resolvectl\": executable file not found in $PATH"); },
       {State::kNoResolver, ""}},
      {"resolved refuses", false,
       [](RecordingRunner& r) { r.answer("resolvectl domain", 1, "Failed to set domains: Access denied\n"); },
       {State::kFailed, "resolvectl domain: Failed to set domains: Access denied"}},
      {"the rule is refused", true,
       [](RecordingRunner& r) { r.answer("powershell", 1, "Add-DnsClientNrptRule : Access denied\r\n+ more\r\n"); },
       {State::kFailed, "添加名称解析策略失败：Add-DnsClientNrptRule : Access denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner = std::make_shared<RecordingRunner>();
    c.setUp(*runner);
    c.windows ? useWindows() : useLinux();
    app = newApp();
    ASSERT_TRUE(signInLin());
    ASSERT_TRUE(meshDNS(true));
    EXPECT_EQ(app->Snapshot().Phase, kPhaseConnected);
    EXPECT_EQ(app->Snapshot().Error, "");
    SystemDNS got = app->SystemDNSState();
    if (c.windows && !app->DNSAddr().ends_with(":53")) {
      EXPECT_EQ(got.state, State::kFailed);  // refused before PowerShell: no port 53
    } else {
      EXPECT_EQ(got, c.want);
    }
    ASSERT_FALSE(app->DNSAddr().empty()) << "the responder runs as it does without the system resolver";
    // The heartbeat does not try again every few seconds; the next time the tunnel comes up does.
    runner->clear();
    ASSERT_TRUE(app->Refresh());
    EXPECT_TRUE(runner->calls().empty());
    ASSERT_TRUE(app->Logout());
  }
}

}  // namespace
}  // namespace korvane::app
