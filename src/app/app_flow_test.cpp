// The controller end to end: sign-in, connect, heartbeats, re-applies, network switches and
// sign-out against a loopback control plane, watched phase by phase.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/control_url.h"
#include "app/testing/flow_fixture.h"
#include "base/log.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/test_captured_log.h"

namespace korvane::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeControlPlane;
using testing::FlowTest;

// The tests that offer an exit node pass this value and expect it back, so on a platform other
// than Linux they send false and still get through the rest of SetFeatures.
bool canShareConnection() { return platform::osName() == "linux"; }

// Heartbeat, connect, sign-in and network switch are each expected to show exactly this sentence
// when the control plane is stopped; the first puts it in SyncError, the others in Error.
constexpr const char* kUnreachable = "连不上控制面。请检查地址和网络后再试。";
// Several raw tunnel errors must end in this one sentence: "open tun: operation not permitted",
// "Access is denied." and the same text behind a "teardown: " prefix.
constexpr const char* kAdmin = "权限不够，隧道没有建立。请关闭程序后，右键 Tessaly，选择「以管理员身份运行」。";

// Takes snapshots from inside the two fakes, at the moments a user would see the phases change.
// Snapshot therefore has to answer while an action is running; if it waited for the action to end,
// the sign-in would wait for the hook and never finish.
TEST_F(FlowTest, SignInConnectsThroughEachPhase) {
  std::string peer = addLinPeer("laptop");
  Snapshot duringJoin, duringApply;
  int registerSeen = 0;
  cp.setRegisterHook([&] {
    // The post-increment keeps the snapshot of the first register call alone. The connect's sync
    // is the second call, and without the test it would overwrite the join's phase and busy text.
    if (registerSeen++ == 0) duringJoin = app->Snapshot();
  });
  tunnel->setApplyHook([&](const wg::InterfaceConfig&) { duringApply = app->Snapshot(); });

  ASSERT_TRUE(signInLin().has_value());

  // During the join nothing is signed in yet, so the phase is still "setup", and Busy with its
  // text is what tells a running sign-in from an idle form.
  EXPECT_EQ(duringJoin.Phase, "setup");
  EXPECT_TRUE(duringJoin.Busy);
  EXPECT_EQ(duringJoin.BusyText, "正在登录…");
  EXPECT_EQ(duringApply.Phase, "connecting");
  EXPECT_EQ(duringApply.BusyText, "正在连接 WireGuard 隧道…");
  EXPECT_EQ(registerSeen, 2);  // the join, then the connect's sync

  auto s = app->Snapshot();
  EXPECT_EQ(s.Phase, "connected");
  EXPECT_FALSE(s.Busy);
  EXPECT_EQ(s.BusyText, "");
  EXPECT_EQ(s.DeviceName, "studio");
  EXPECT_EQ(s.Username, "lin");
  EXPECT_EQ(s.DisplayName, "Lin");
  EXPECT_EQ(s.ControlURL, cp.url());
  EXPECT_EQ(s.NetworkName, "lin 的网络");
  EXPECT_EQ(s.NetworkRole, "owner");
  EXPECT_TRUE(s.NetworkPersonal);
  ASSERT_EQ(s.Peers.size(), 1u);
  EXPECT_EQ(s.Peers[0].Name, "laptop");
  EXPECT_EQ(s.OnlinePeers, 1);
  EXPECT_EQ(s.Error, "");

  auto config = tunnel->last();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(tunnel->applyCount(), 1);
  EXPECT_EQ(config->Name, "korvane0");
  // The device takes its own address as a single host, hence the /32; the peers come through the
  // configuration's separate peer list.
  EXPECT_EQ(config->Address, s.VirtualIP + "/32");
  ASSERT_EQ(config->Peers.size(), 1u);
  EXPECT_EQ(config->Peers[0].ID, peer);
  EXPECT_EQ(config->Bypass, std::vector<std::string>{"198.51.100.1"});
  EXPECT_TRUE(platform::fileExists(dir.file("korvane0.conf")));
  auto state = saved();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->VirtualIP, s.VirtualIP);
  EXPECT_FALSE(state->Token.empty());
  EXPECT_EQ(state->Endpoints, std::vector<std::string>{"192.0.2.10:51820"});
}

// Checks when a heartbeat counts the peer list as changed. Every apply is counted by the fake
// tunnel, so a needless re-apply shows up as a count that is one too high, and a missed change as
// one too low.
TEST_F(FlowTest, HeartbeatReappliesOnlyWhenThePeerSetChanges) {
  std::string a = addLinPeer("alpha", {"203.0.113.5:51820", "10.0.0.5:51820"});
  std::string b = addLinPeer("beta", {"203.0.113.6:51820", "10.0.0.6:51820"});
  ASSERT_TRUE(signInLin().has_value());
  ASSERT_EQ(tunnel->applyCount(), 1);
  std::vector<std::string> busyDuringApply;
  // Set after the sign-in so that the list holds the texts of re-applies alone, without the first
  // connect's "正在连接 WireGuard 隧道…".
  tunnel->setApplyHook([&](const wg::InterfaceConfig&) { busyDuringApply.push_back(app->Snapshot().BusyText); });

  int calls = cp.registerCalls();
  ASSERT_TRUE(app->Refresh().has_value());
  EXPECT_EQ(cp.registerCalls(), calls + 1);
  EXPECT_EQ(tunnel->applyCount(), 1) << "the first heartbeat after a connect must not re-apply";

  // Order of peers and of their endpoints does not matter.
  cp.setReverseOrder(true);
  ASSERT_TRUE(app->Refresh().has_value());
  EXPECT_EQ(tunnel->applyCount(), 1);

  // Names and last-seen times do not touch the tunnel, but reach the snapshot.
  cp.updatePeer(a, [](types::Peer& p) { p.Name = "alpha-renamed"; });
  // Ten minutes without a newer last-seen time put both peers offline, so OnlinePeers falls to 0
  // and the age reads "10 分钟前". The tunnel must not be re-applied for it, or idle peers would keep
  // disturbing it.
  clock.advance(10min);
  ASSERT_TRUE(app->Refresh().has_value());
  EXPECT_EQ(tunnel->applyCount(), 1);
  auto s = app->Snapshot();
  ASSERT_EQ(s.Peers.size(), 2u);
  EXPECT_EQ(s.Peers[0].Name, "alpha-renamed");
  EXPECT_EQ(s.OnlinePeers, 0);
  EXPECT_EQ(s.Peers[0].Seen, "10 分钟前");

  // Each change of identity, key, address or endpoint set re-applies exactly once.
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The steps build on each other, so their order matters. Alpha and beta are there at the start,
  // gamma makes three, removing beta leaves two, and the other steps edit alpha. Taking back a
  // route or an exit offer is a step of its own because a withdrawal has to reach the tunnel as
  // well.
  std::vector<Step> steps = {
      {"new peer", [&] { addLinPeer("gamma"); }},
      {"removed peer", [&] { cp.removePeer(b); }},
      {"re-keyed peer", [&] { cp.updatePeer(a, [](types::Peer& p) { p.PublicKey = "key-rotated"; }); }},
      {"new address", [&] { cp.updatePeer(a, [](types::Peer& p) { p.VirtualIP = "100.64.9.9"; }); }},
      {"new endpoint", [&] { cp.updatePeer(a, [](types::Peer& p) { p.Endpoints.push_back("198.51.100.7:4500"); }); }},
      {"advertised route", [&] { cp.updatePeer(a, [](types::Peer& p) { p.Routes = {"10.9.0.0/16"}; }); }},
      {"exit offer", [&] { cp.updatePeer(a, [](types::Peer& p) { p.ExitNode = true; }); }},
      {"withdrawn exit offer", [&] { cp.updatePeer(a, [](types::Peer& p) { p.ExitNode = false; }); }},
      {"withdrawn route", [&] { cp.updatePeer(a, [](types::Peer& p) { p.Routes.clear(); }); }},
  };
  int applies = tunnel->applyCount();
  for (const auto& step : steps) {
    step.change();
    ASSERT_TRUE(app->Refresh().has_value()) << step.what;
    // The expected count moves by one for each step and then stays for the second refresh below.
    // It starts at 1 from the sign-in and ends at 10 after the nine steps.
    EXPECT_EQ(tunnel->applyCount(), ++applies) << step.what;
    EXPECT_EQ(busyDuringApply.back(), "正在同步新设备…") << step.what;
    ASSERT_TRUE(app->Refresh().has_value()) << step.what;
    EXPECT_EQ(tunnel->applyCount(), applies) << step.what << ": the same set again must not re-apply";
    auto now = app->Snapshot();
    EXPECT_EQ(now.Phase, "connected");
    EXPECT_FALSE(now.Busy);
  }
  // The applied configuration follows the control plane's latest list.
  auto config = tunnel->last().value();
  ASSERT_EQ(config.Peers.size(), 2u);
  EXPECT_EQ(app->Peers().size(), 2u);
}

TEST_F(FlowTest, HeartbeatMakesNoCallWhileSignedOutOrBusy) {
  // A refresh while signed out is a success that does nothing, so a timer can go on calling it
  // without having to know whether anyone is signed in.
  ASSERT_TRUE(app->Refresh().has_value());
  EXPECT_EQ(cp.registerCalls(), 0);

  ASSERT_TRUE(signInLin().has_value());
  int calls = cp.registerCalls();
  // A heartbeat that comes while a connect is running skips its turn without waiting.
  std::atomic<bool> refreshed = false;
  tunnel->setApplyHook([&](const wg::InterfaceConfig&) {
    EXPECT_EQ(app->Snapshot().Phase, "connecting");
    // If Refresh waited for its turn, Connect would wait for this hook, the hook for the thread
    // and the thread for Connect, so a regression shows as a hang and not as a failed expectation.
    std::thread heartbeat([&] { EXPECT_TRUE(app->Refresh().has_value()); });
    heartbeat.join();  // returns although the connect still holds the action
    refreshed = true;
  });
  ASSERT_TRUE(app->Connect().has_value());
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(cp.registerCalls(), calls + 1);  // only the connect's own sync
}

// Heartbeat trouble and action trouble are kept in separate fields: a failed refresh fills
// SyncError and leaves Error empty, and the next good refresh clears SyncError. The phase, the
// peers and the tunnel stay as they were, since losing the control plane does not bring the tunnel
// down.
TEST_F(FlowTest, DeadControlPlaneShowsTheSyncErrorUntilTheNextGoodHeartbeat) {
  addLinPeer("alpha");
  ASSERT_TRUE(signInLin().has_value());
  auto before = app->Snapshot();
  // The file is compared as raw text, so even a rewrite that changed a single field on a failed
  // heartbeat would be noticed.
  auto stateBefore = platform::readFile(stateFile()).value();

  cp.stop();
  auto r = app->Refresh();
  ASSERT_FALSE(r.has_value());
  auto s = app->Snapshot();
  EXPECT_EQ(s.SyncError, kUnreachable);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Phase, "connected");
  EXPECT_EQ(s.Peers, before.Peers);
  EXPECT_EQ(tunnel->applyCount(), 1);
  EXPECT_EQ(platform::readFile(stateFile()).value(), stateBefore);

  cp.restart();
  ASSERT_TRUE(app->Refresh().has_value());
  EXPECT_EQ(app->Snapshot().SyncError, "");
  EXPECT_EQ(app->Snapshot().Phase, "connected");
}

// The session token is the user's proof to the control plane: a line that quotes it, from any
// part of the program, shows it neither in the file nor in the panel's log view.
TEST_F(FlowTest, SessionTokenNeverReachesTheLog) {
  ASSERT_TRUE(signInLin().has_value());
  const std::string token = app->State()->Token;
  ASSERT_GE(token.size(), 8u);
  logLine("an answer that quotes " + token);
  EXPECT_EQ(recentLogLines().back().find(token), std::string::npos) << recentLogLines().back();
}

TEST_F(FlowTest, BadHeartbeatAnswersLeaveEverythingElseAlone) {
  addLinPeer("alpha");
  ASSERT_TRUE(signInLin().has_value());
  auto before = app->Snapshot();
  struct Case {
    FakeControlPlane::Mode mode;
    const char* errorText;
    std::string want;  // a part of sync_error
  };
  const Case cases[] = {
      {FakeControlPlane::Mode::Garbage, "", "控制面的回答无法识别。请检查控制面地址是否正确，或稍后再试。"},
      {FakeControlPlane::Mode::EmptyBody, "", "控制面的回答无法识别。请检查控制面地址是否正确，或稍后再试。"},
      {FakeControlPlane::Mode::BadGateway, "", "控制面出了故障（HTTP 502），请稍后再试。"},
      {FakeControlPlane::Mode::ErrorText, "invalid token", "登录已失效，请重新输入密码。"},
  };
  for (const auto& c : cases) {
    cp.setMode(c.mode, c.errorText);
    EXPECT_FALSE(app->Refresh().has_value());
    auto s = app->Snapshot();
    EXPECT_NE(s.SyncError.find(c.want), std::string::npos) << s.SyncError;
    EXPECT_EQ(s.Phase, "connected");
    EXPECT_EQ(s.Peers, before.Peers);
    EXPECT_EQ(s.VirtualIP, before.VirtualIP);
  }
  EXPECT_EQ(tunnel->applyCount(), 1);
  cp.setMode(FakeControlPlane::Mode::Normal);
  ASSERT_TRUE(app->Refresh().has_value());
  EXPECT_EQ(app->Snapshot().SyncError, "");
}

TEST_F(FlowTest, UnchangedRefreshWritesNoStateFile) {
  ASSERT_TRUE(signInLin().has_value());
  // The file is deleted to make writes visible: the App works from the state it holds in memory,
  // so if the file is there again after a refresh, that refresh wrote it.
  ASSERT_TRUE(platform::removeFile(stateFile()).has_value());

  // Nothing of what the file holds changed: it is not written.
  ASSERT_TRUE(app->Refresh().has_value());
  EXPECT_FALSE(platform::fileExists(stateFile()));

  // Each of the six items makes the refresh write the file.
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The order of this device's own endpoints counts as a change: going from .10, .11 to .11, .10
  // writes the file. That differs from the peers' endpoints, whose order is ignored when deciding
  // on a re-apply.
  std::vector<Step> steps = {
      {"relay", [&] { cp.setRelay("relay2.test:3478"); }},
      {"endpoints", [&] { setHosts({"192.0.2.10", "192.0.2.11"}); }},
      {"endpoint order", [&] { setHosts({"192.0.2.11", "192.0.2.10"}); }},
  };
  for (const auto& step : steps) {
    step.change();
    ASSERT_TRUE(app->Refresh().has_value()) << step.what;
    EXPECT_TRUE(platform::fileExists(stateFile())) << step.what;
    ASSERT_TRUE(platform::removeFile(stateFile()).has_value());
    // The second refresh shows that the first one also updated the state in memory; otherwise the
    // same difference would be found, and the file written, on every heartbeat.
    ASSERT_TRUE(app->Refresh().has_value()) << step.what;
    EXPECT_FALSE(platform::fileExists(stateFile())) << step.what << ": written again without a change";
  }
}

// The engine knows the announced relay's host while connected (a peer's relayed address is
// there), and forgets it with the relay.
TEST_F(FlowTest, TheTunnelKnowsTheRelayHostWhileConnected) {
  // Announced after the connect, so that connecting does not wait for the mapping's probe of it.
  cp.setRelay("");
  ASSERT_TRUE(signInLin().has_value());
  cp.setRelay("turn:127.0.0.1:3478");
  cp.setRelayCredentials(types::RelayCredentials{"1:dev", "secret", kZeroTime});
  ASSERT_TRUE(app->Refresh().has_value());
  auto given = tunnel->relayHosts();
  ASSERT_FALSE(given.empty());
  EXPECT_EQ(given.back(), std::vector<std::string>{"127.0.0.1:3478"});

  cp.setRelay("");
  ASSERT_TRUE(app->Refresh().has_value());
  given = tunnel->relayHosts();
  EXPECT_EQ(given.back(), std::vector<std::string>{});
}

// This device's own endpoints go to the control plane in the order a peer should try them, only
// as they are now, and changing them re-applies nothing here: no session of any peer is touched.
TEST_F(FlowTest, OwnEndpointChangesAreRegisteredAndLeaveTheTunnelAlone) {
  addLinPeer("office");
  ASSERT_TRUE(signInLin().has_value());
  const int applies = tunnel->applyCount();
  const std::string port = std::to_string(app->State()->ListenPort);
  const std::string mesh = app->State()->VirtualIP;
  ASSERT_FALSE(mesh.empty());
  auto registered = [&] {
    auto r = cp.lastRequest();
    return r ? r->Endpoints : std::vector<std::string>{};
  };

  setHosts({"192.168.1.2", "203.0.113.11", mesh, "100.64.9.9", "169.254.1.1", "192.168.1.2"});
  ASSERT_TRUE(app->Refresh().has_value());
  EXPECT_EQ(registered(), (std::vector<std::string>{"203.0.113.11:" + port, "192.168.1.2:" + port}));
  EXPECT_EQ(app->State()->Endpoints, registered());

  // The LAN address went away and another came: the next heartbeat says so.
  setHosts({"203.0.113.11", "10.1.1.4"});
  ASSERT_TRUE(app->Refresh().has_value());
  EXPECT_EQ(registered(), (std::vector<std::string>{"203.0.113.11:" + port, "10.1.1.4:" + port}));
  EXPECT_EQ(tunnel->applyCount(), applies);
  EXPECT_EQ(app->Snapshot().Phase, "connected");
}

// The log tells the story of a connection: the sign-in and its outcome, the connect, a change
// of this device's endpoints, a re-apply for a new peer; never the password or the token.
TEST_F(FlowTest, TheLogTellsTheConnectionWithoutSecrets) {
  platform::testing::CapturedLog log;
  ASSERT_FALSE(app->signIn("studio", "lin", "wrong-pw", cp.url(), "", false).has_value());
  ASSERT_TRUE(signInLin().has_value());
  setHosts({"192.168.7.7"});
  addLinPeer("office");
  ASSERT_TRUE(app->Refresh().has_value());

  const std::string told = log.text();
  const std::string port = std::to_string(app->State()->ListenPort);
  for (const std::string& line :
       {"sign-in as lin at " + cp.url(), std::string("sign-in failed: "),
        "signed in as lin: device studio at " + app->State()->VirtualIP, std::string("connected: 0 peers"),
        "this device now registered at 192.168.7.7:" + port,
        std::string("heartbeat: the peers changed, applying the tunnel for 1 peer")}) {
    EXPECT_NE(told.find(line), std::string::npos) << line << " in:\n" << told;
  }
  for (const std::string& secret : {std::string("pw-lin"), std::string("wrong-pw"), app->State()->Token,
                                    app->State()->PrivateKey}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(told.find(secret), std::string::npos) << told;
  }
}

TEST_F(FlowTest, NetworkAndTokenChangesAreSaved) {
  ASSERT_TRUE(signInLin().has_value());
  std::string oldToken = saved()->Token;

  // The control plane stops sending the token: the saved one stays, nothing is written.
  cp.setEchoTokenOnSync(false);
  ASSERT_TRUE(platform::removeFile(stateFile()).has_value());
  ASSERT_TRUE(app->Refresh().has_value());
  EXPECT_FALSE(platform::fileExists(stateFile()));
  // An answer without a token means "unchanged", not "none". Taking over the empty value would
  // leave the next call with nothing to identify the device.
  EXPECT_EQ(app->State()->Token, oldToken);

  // The device was moved to another network by someone else: saved, and shown.
  std::string other = cp.personalNetwork("mei");
  std::string code = cp.addInvite(other);
  ASSERT_TRUE(app->AcceptInvite(code).has_value());
  EXPECT_EQ(saved()->NetworkName, "mei 的网络");
  EXPECT_EQ(saved()->NetworkRole, "member");
}

TEST_F(FlowTest, DisconnectedHeartbeatUpdatesPeersButNeverTouchesTheTunnel) {
  ASSERT_TRUE(signInLin().has_value());
  ASSERT_TRUE(app->Disconnect().has_value());
  EXPECT_EQ(app->Snapshot().Phase, "disconnected");
  // Both counts are read after the disconnect, so its own teardown is part of the baseline and any
  // further call comes from the heartbeat.
  int applies = tunnel->applyCount();
  int teardowns = tunnel->teardownCount();
  addLinPeer("newcomer");
  ASSERT_TRUE(app->Refresh().has_value());
  auto s = app->Snapshot();
  EXPECT_EQ(s.Phase, "disconnected");
  ASSERT_EQ(s.Peers.size(), 1u);
  EXPECT_EQ(s.Peers[0].Name, "newcomer");
  EXPECT_EQ(tunnel->applyCount(), applies);
  EXPECT_EQ(tunnel->teardownCount(), teardowns);
}

TEST_F(FlowTest, RestartWithSavedStateIsDisconnectedAndHeartbeatsWithoutReconnecting) {
  ASSERT_TRUE(signInLin().has_value());
  // The fake tunnel is shared by the old and the new App, so it has to be told that it stopped.
  // Otherwise it would still report the first App's tunnel as running.
  tunnel->setRunning(false);  // the tunnel never survives the process
  app = newApp();
  EXPECT_EQ(app->Snapshot().Phase, "disconnected");
  int applies = tunnel->applyCount();
  ASSERT_TRUE(app->Refresh().has_value());
  EXPECT_EQ(app->Snapshot().Phase, "disconnected");
  EXPECT_EQ(tunnel->applyCount(), applies);
}

// Covers a heartbeat whose sync works but whose apply fails. The error goes to Error, not
// SyncError, and Refresh returns it already worded, whereas Connect returns the raw error and
// words it only for the snapshot.
TEST_F(FlowTest, ReapplyFailureDisconnectsWithTheWordedError) {
  ASSERT_TRUE(signInLin().has_value());
  addLinPeer("newcomer");
  tunnel->failApply("open tun: operation not permitted");
  auto r = app->Refresh();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kAdmin);
  auto s = app->Snapshot();
  EXPECT_EQ(s.Phase, "disconnected");
  EXPECT_EQ(s.Error, kAdmin);
  EXPECT_EQ(s.SyncError, "");
  ASSERT_EQ(s.Peers.size(), 1u);  // the new list is installed all the same
  EXPECT_FALSE(s.Busy);

  // The next heartbeat sees a disconnected tunnel and leaves it alone; the user reconnects.
  int applies = tunnel->applyCount();
  // This succeeds although the tunnel is still set to fail: in the disconnected phase a refresh
  // makes no apply, so it does not retry on its own.
  ASSERT_TRUE(app->Refresh().has_value());
  EXPECT_EQ(tunnel->applyCount(), applies);
  EXPECT_EQ(app->Snapshot().Error, kAdmin);  // a heartbeat does not clear the action's error
  tunnel->failApply(std::nullopt);
  ASSERT_TRUE(app->Connect().has_value());
  EXPECT_EQ(app->Snapshot().Phase, "connected");
  EXPECT_EQ(app->Snapshot().Error, "");
}

TEST_F(FlowTest, ConnectOutcomes) {
  // Signed out.
  auto r = app->Connect();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "请先登录。");
  EXPECT_EQ(app->Snapshot().Phase, "setup");
  EXPECT_EQ(app->Snapshot().Error, "请先登录。");

  ASSERT_TRUE(signInLin().has_value());
  ASSERT_TRUE(app->Disconnect().has_value());
  auto signedIn = app->Snapshot();
  auto stateBefore = platform::readFile(stateFile()).value();

  // The sync fails before anything is applied: state and peers stay.
  struct Case {
    FakeControlPlane::Mode mode;
    const char* errorText;
    std::string want;
    std::string logged;  // the raw text, which only the log keeps
  };
  const Case cases[] = {
      {FakeControlPlane::Mode::Garbage, "", "控制面的回答无法识别。请检查控制面地址是否正确，或稍后再试。",
       "connect failed: sync failed: invalid JSON: [json.exception.parse_error.101]"},
      {FakeControlPlane::Mode::BadGateway, "", "控制面出了故障（HTTP 502），请稍后再试。",
       "connect failed: sync failed: 502 Bad Gateway: <html>"},
      {FakeControlPlane::Mode::ErrorText, "invalid token", "登录已失效，请重新输入密码。",
       "connect failed: sync failed: invalid token"},
      // A refusal whose body is the control plane's reason alone is still told as one.
      {FakeControlPlane::Mode::ErrorText, "device limit reached", "控制面拒绝了这次请求：device limit reached",
       "connect failed: sync failed: device limit reached"},
  };
  int applies = tunnel->applyCount();
  for (const auto& c : cases) {
    cp.setMode(c.mode, c.errorText);
    EXPECT_FALSE(app->Connect().has_value());
    auto s = app->Snapshot();
    EXPECT_EQ(s.Phase, "disconnected");
    EXPECT_FALSE(s.Busy);
    EXPECT_NE(s.Error.find(c.want), std::string::npos) << s.Error;
    const auto logged = recentLogLines();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                            [&](const std::string& l) { return l.find(c.logged) != std::string::npos; }))
        << c.logged;
    EXPECT_EQ(s.Peers, signedIn.Peers);
    EXPECT_EQ(platform::readFile(stateFile()).value(), stateBefore);
  }
  cp.setMode(FakeControlPlane::Mode::Normal);
  cp.stop();
  EXPECT_FALSE(app->Connect().has_value());
  EXPECT_EQ(app->Snapshot().Error, kUnreachable);
  cp.restart();
  EXPECT_EQ(tunnel->applyCount(), applies);

  // Registered, but the tunnel refuses: the new state and peers are installed anyway.
  addLinPeer("late");
  tunnel->failApply("Access is denied.");
  auto failed = app->Connect();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Access is denied.");  // the raw error; the snapshot has the words
  auto s = app->Snapshot();
  EXPECT_EQ(s.Phase, "disconnected");
  EXPECT_EQ(s.Error, kAdmin);
  ASSERT_EQ(s.Peers.size(), 1u);
  EXPECT_EQ(s.Peers[0].Name, "late");

  // Two connects in a row run twice and apply the same configuration.
  tunnel->failApply(std::nullopt);
  ASSERT_TRUE(app->Connect().has_value());
  ASSERT_TRUE(app->Connect().has_value());
  auto applied = tunnel->applied();
  ASSERT_GE(applied.size(), 2u);
  EXPECT_EQ(applied[applied.size() - 1], applied[applied.size() - 2]);
  EXPECT_EQ(app->Snapshot().Phase, "connected");
}

TEST_F(FlowTest, DisconnectOutcomes) {
  ASSERT_TRUE(signInLin().has_value());
  std::string during;
  tunnel->setTeardownHook([&] {
    auto s = app->Snapshot();
    during = s.Phase + "/" + s.BusyText;
  });
  tunnel->failTeardown("teardown: Access is denied.");
  ASSERT_FALSE(app->Disconnect().has_value());
  EXPECT_EQ(during, "disconnecting/正在断开隧道…");
  // When the teardown fails the tunnel is still up, so the phase goes back from "disconnecting" to
  // "connected" and the user can try again.
  EXPECT_EQ(app->Snapshot().Phase, "connected");
  EXPECT_EQ(app->Snapshot().Error, kAdmin);

  tunnel->failTeardown(std::nullopt);
  ASSERT_TRUE(app->Disconnect().has_value());
  EXPECT_EQ(app->Snapshot().Phase, "disconnected");
  EXPECT_EQ(app->Snapshot().Error, "");

  // Reconnecting after a disconnect re-applies even with the same peers.
  int applies = tunnel->applyCount();
  // The unchanged-peers comparison belongs to the heartbeat. If Connect used it too, the same peer
  // list would leave the device without a tunnel after a disconnect.
  ASSERT_TRUE(app->Connect().has_value());
  EXPECT_EQ(tunnel->applyCount(), applies + 1);
}

TEST_F(FlowTest, SignInInputIsCheckedBeforeAnyCall) {
  struct Case {
    std::string name, user, password, url;
    const char* want;
  };
  const std::string url = cp.url();
  std::string chinese41;
  // The name limit counts characters, not bytes: 41 of these are one too many, while 40 of them,
  // 120 bytes in UTF-8, are accepted in the next test.
  for (int i = 0; i < 41; ++i) chinese41 += "电";
  std::string chinese86;
  // The password limit counts bytes: 86 of these characters take 3 bytes each, 258 in all, and are
  // refused although 86 letters would be far below the limit of 256.
  for (int i = 0; i < 86; ++i) chinese86 += "密";
  const Case cases[] = {
      {"", "lin", "pw", url, "请填写设备名称"},
      {" \u3000 ", "lin", "pw", url, "请填写设备名称"},
      {chinese41, "lin", "pw", url, "设备名称请控制在 40 个字以内"},
      {"studio", "  ", "pw", url, "请填写用户名"},
      {"studio", std::string(65, 'u'), "pw", url, "用户名过长"},
      {"studio", "lin", "", url, "请填写密码"},
      {"studio", "lin", chinese86, url, "密码过长"},
      {"studio", "lin", std::string(257, 'p'), url, "密码过长"},
      {"studio", "lin", "pw", "ftp://127.0.0.1", nullptr},
      {"studio", "lin", "pw", "http://user@127.0.0.1:1", nullptr},
      {"studio", "lin", "pw", "127.0.0.1:8080", nullptr},
  };
  auto sub = app->Subscribe();
  for (const auto& c : cases) {
    auto r = app->signIn(c.name, c.user, c.password, c.url, "", false);
    ASSERT_FALSE(r.has_value());
    // A null want stands for the URL rows: signIn must pass on the message of NormalizeControlURL
    // unchanged, so the test asks that function and does not repeat its wording.
    std::string want = c.want ? c.want : NormalizeControlURL(c.url).error().message();
    EXPECT_EQ(r.error().message(), want);
    auto s = app->Snapshot();
    EXPECT_EQ(s.Error, want);
    EXPECT_FALSE(s.Busy);
    EXPECT_EQ(s.Phase, "setup");
    // The only snapshot published is the refusal itself: no busy text came first.
    auto got = sub.queue->tryNext();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->Busy);
  }
  EXPECT_EQ(cp.registerCalls(), 0);
}

TEST_F(FlowTest, SignInLimitsAreInclusiveAndThePasswordIsSentAsTyped) {
  std::string chinese40;
  for (int i = 0; i < 40; ++i) chinese40 += "电";
  cp.addAccount("long", std::string(256, 'p'));
  // The blanks around the user name are dropped, and the name and password sit exactly on their
  // limits of 40 characters and 256 bytes.
  ASSERT_TRUE(app->signIn(chinese40, " long ", std::string(256, 'p'), cp.url(), "", false).has_value());
  EXPECT_EQ(app->Snapshot().DeviceName, chinese40);
  EXPECT_EQ(app->Snapshot().Username, "long");

  cp.addAccount("blank", "  pw  ");
  ASSERT_TRUE(app->signIn("studio", "blank", "  pw  ", cp.url(), "", false).has_value());
  bool sawBlanks = false;
  // The password is looked for in all requests because the last one is the connect's sync, which
  // comes after the join. Trimming it would lock out an account whose password really begins or
  // ends with a blank.
  for (const auto& req : cp.requests()) sawBlanks = sawBlanks || req.Password == "  pw  ";
  EXPECT_TRUE(sawBlanks);
}

// Signing in again gives up the running tunnel even when the new join fails. The old sign-in
// stays, so the phase is "disconnected" and not "setup", and Connect can bring the device back
// without a password.
TEST_F(FlowTest, FailedSignInWhileConnectedTearsDownAndShowsTheJoinError) {
  ASSERT_TRUE(signInLin().has_value());
  auto before = app->Snapshot();
  auto r = app->signIn("studio", "lin", "wrong", cp.url(), "", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("invalid credentials"), std::string::npos);  // the raw error
  auto s = app->Snapshot();
  EXPECT_EQ(s.Phase, "disconnected");
  EXPECT_EQ(s.Error, "用户名或密码不正确。");
  EXPECT_FALSE(s.Busy);
  EXPECT_EQ(s.DeviceName, before.DeviceName);  // the previous sign-in stays installed
  EXPECT_EQ(tunnel->teardownCount(), 1);
  EXPECT_FALSE(tunnel->Running("korvane0"));
}

TEST_F(FlowTest, FailedSignUpAndUnreachableSignInLeaveTheClientSignedOut) {
  auto r = app->signIn("studio", "lin", "pw", cp.url(), "", true);  // lin exists
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(app->Snapshot().Error, "这个用户名已经注册过了，请直接登录。");
  EXPECT_EQ(app->Snapshot().Phase, "setup");

  cp.stop();
  ASSERT_FALSE(signInLin().has_value());
  EXPECT_EQ(app->Snapshot().Error, kUnreachable);
  EXPECT_EQ(app->Snapshot().Phase, "setup");
  EXPECT_FALSE(platform::fileExists(stateFile()));
  cp.restart();

  // Signing up a new account shows its own busy text and signs in.
  std::string busy;
  cp.setRegisterHook([&] {
    // Keeps the text of the first register call, the sign-up itself; the connect's sync that
    // follows shows a different one.
    if (busy.empty()) busy = app->Snapshot().BusyText;
  });
  ASSERT_TRUE(app->signIn("studio", "newbie", "pw", cp.url(), "", true).has_value());
  EXPECT_EQ(busy, "正在注册…");
  EXPECT_EQ(app->Snapshot().Username, "newbie");
  EXPECT_EQ(app->Snapshot().Phase, "connected");
}

TEST_F(FlowTest, SignInAgainKeepsFeaturesOnlyForTheSameUser) {
  ASSERT_TRUE(signInLin().has_value());
  // No peer here is called dev-x, and the choice is stored all the same, without its blanks. The
  // second sign-in as lin has to carry all four settings over.
  ASSERT_TRUE(app->SetFeatures(true, canShareConnection(), " dev-x ", {"10.1.0.0/24"}).has_value());
  ASSERT_TRUE(signInLin().has_value());
  auto state = saved().value();
  EXPECT_EQ(state.ProvideExit, canShareConnection());
  EXPECT_TRUE(state.MagicDNS);
  EXPECT_EQ(state.UseExit, "dev-x");
  EXPECT_EQ(state.Advertise, std::vector<std::string>{"10.1.0.0/24"});

  // A different account starts with every feature off. Otherwise mei would inherit lin's exit node
  // and advertise lin's routes into her own network.
  ASSERT_TRUE(app->signIn("studio", "mei", "pw-mei", cp.url(), "", false).has_value());
  state = saved().value();
  EXPECT_FALSE(state.ProvideExit);
  EXPECT_FALSE(state.MagicDNS);
  EXPECT_EQ(state.UseExit, "");
  EXPECT_TRUE(state.Advertise.empty());
  EXPECT_EQ(app->Snapshot().Username, "mei");
}

TEST_F(FlowTest, NetworkSwitches) {
  // Signed out.
  EXPECT_EQ(app->UsePersonal().error().message(), "请先登录");
  EXPECT_EQ(app->AcceptInvite("X").error().message(), "请先登录");
  EXPECT_EQ(cp.registerCalls(), 0);

  ASSERT_TRUE(signInLin().has_value());
  std::string meiPeer;
  {
    types::Peer p;
    p.Name = "mei-pc";
    p.PublicKey = "key-mei-pc";
    p.Account = "mei";
    meiPeer = cp.addPeer(p, cp.personalNetwork("mei"));
  }
  // Used below as an index into the requests as well. Sign-in makes two calls, so calls is 2; the
  // blank code adds none, the refused code is request 2 and the good code request 3.
  int calls = cp.registerCalls();
  EXPECT_EQ(app->AcceptInvite(" \u3000").error().message(), "请填写邀请码");
  EXPECT_EQ(cp.registerCalls(), calls);

  // A refused code: nothing changes, nothing is written.
  auto stateBefore = platform::readFile(stateFile()).value();
  auto r = app->AcceptInvite("NOPE");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "邀请码不正确。请改用Orvenda的用户名和密码。");
  auto s = app->Snapshot();
  EXPECT_EQ(s.Error, "邀请码不正确。请改用Orvenda的用户名和密码。");
  // A refused switch does not cost the connection, in contrast to a failed sign-in, which tears
  // the tunnel down.
  EXPECT_EQ(s.Phase, "connected");
  EXPECT_FALSE(s.Busy);
  EXPECT_EQ(s.NetworkName, "lin 的网络");
  EXPECT_EQ(platform::readFile(stateFile()).value(), stateBefore);

  // A good code moves the device and reconnects.
  std::string code = cp.addInvite(cp.personalNetwork("mei"));
  std::string during;
  cp.setRegisterHook([&] {
    if (during.empty()) during = app->Snapshot().BusyText;
  });
  int applies = tunnel->applyCount();
  ASSERT_TRUE(app->AcceptInvite("  " + code + " ").has_value());
  EXPECT_EQ(during, "正在切换网络…");
  EXPECT_EQ(cp.requests()[static_cast<std::size_t>(calls) + 1].InviteCode, code);
  s = app->Snapshot();
  EXPECT_EQ(s.Phase, "connected");
  EXPECT_EQ(s.NetworkName, "mei 的网络");
  EXPECT_EQ(s.NetworkRole, "member");
  EXPECT_FALSE(s.NetworkPersonal);
  ASSERT_EQ(s.Peers.size(), 1u);
  EXPECT_EQ(s.Peers[0].Name, "mei-pc");
  EXPECT_EQ(s.Networks.size(), 2u);
  // The move takes effect through exactly one new apply; the peers of the old network leave the
  // tunnel with it.
  EXPECT_EQ(tunnel->applyCount(), applies + 1);
  EXPECT_EQ(saved()->NetworkName, "mei 的网络");

  // And back home.
  std::size_t n = static_cast<std::size_t>(cp.registerCalls());
  ASSERT_TRUE(app->UsePersonal().has_value());
  ASSERT_EQ(cp.requests().size(), n + 2);  // the switch, then the connect's sync
  EXPECT_TRUE(cp.requests()[n].UsePersonal);
  EXPECT_EQ(cp.requests()[n].InviteCode, "");
  // The switch is authorised by the saved token, so it must be in the request; UsePersonal asks
  // the user for nothing.
  EXPECT_FALSE(cp.requests()[n].Token.empty());
  EXPECT_EQ(app->Snapshot().NetworkName, "lin 的网络");
  EXPECT_TRUE(app->Snapshot().Peers.empty());

  // A switch while the control plane is down keeps everything.
  cp.stop();
  ASSERT_FALSE(app->UsePersonal().has_value());
  EXPECT_EQ(app->Snapshot().Error, kUnreachable);
  EXPECT_EQ(app->Snapshot().Phase, "connected");
  cp.restart();
}

TEST_F(FlowTest, Invites) {
  EXPECT_EQ(app->CreateInvite().error().message(), "请先登录");
  EXPECT_EQ(app->Snapshot().Error, "请先登录");
  ASSERT_TRUE(signInLin().has_value());
  ASSERT_TRUE(app->CreateInvite().has_value());
  auto s = app->Snapshot();
  EXPECT_FALSE(s.InviteCode.empty());
  EXPECT_EQ(s.Error, "");

  cp.revokeTokens();
  auto r = app->CreateInvite();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "登录已失效，请重新输入密码。");
  EXPECT_EQ(app->Snapshot().InviteCode, s.InviteCode);  // the last good code stays
}

TEST_F(FlowTest, LogoutForgetsTheDeviceAndTheNextSignInMakesNewKeys) {
  addLinPeer("alpha");
  ASSERT_TRUE(signInLin().has_value());
  std::string oldKey = app->State()->PublicKey;
  ASSERT_TRUE(app->CreateInvite().has_value());
  ASSERT_TRUE(app->Logout().has_value());
  auto s = app->Snapshot();
  EXPECT_EQ(s.Phase, "setup");
  EXPECT_EQ(s.DeviceName, "");
  EXPECT_TRUE(s.Peers.empty());
  EXPECT_FALSE(s.InviteCode.empty());  // kept
  EXPECT_FALSE(s.Networks.empty());    // kept
  EXPECT_FALSE(platform::fileExists(stateFile()));
  EXPECT_FALSE(platform::fileExists(dir.file("korvane0.conf")));  // it holds the private key too
  EXPECT_FALSE(tunnel->Running("korvane0"));
  EXPECT_EQ(app->State(), nullptr);

  // Heartbeats after the log-out do nothing.
  int calls = cp.registerCalls();
  ASSERT_TRUE(app->Refresh().has_value());
  EXPECT_EQ(cp.registerCalls(), calls);

  ASSERT_TRUE(signInLin().has_value());
  EXPECT_NE(app->State()->PublicKey, oldKey);
  // The refresh above made no call, so this index is the join of the new sign-in. An empty
  // DeviceID makes it a new device; sending the old one would tie the new keys to the device that
  // was forgotten.
  EXPECT_EQ(cp.requests()[static_cast<std::size_t>(calls)].DeviceID, "");
}

TEST_F(FlowTest, FeaturesAreStoredSentAndApplied) {
  // Signed out.
  auto r = app->SetFeatures(true, false, "", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "请先登录");
  // isFeatureError tells a request refused for what it asks, or for lack of a sign-in, from a
  // failure while carrying it out, such as the failed save in a later test.
  EXPECT_TRUE(isFeatureError(r.error()));

  ASSERT_TRUE(signInLin().has_value());
  std::string exitPeer;
  {
    types::Peer p;
    p.Name = "gateway";
    p.PublicKey = "key-gw";
    p.Endpoints = {"203.0.113.9:51820"};
    p.ExitNode = true;
    exitPeer = cp.addPeer(p, cp.personalNetwork("lin"));
  }
  ASSERT_TRUE(app->Refresh().has_value());

  // Offering this computer as an exit node works where the client runs for real (elsewhere it
  // is refused up front, see AppFeatures.ProvideExitFollowsThePlatform).
  const bool share = canShareConnection();
  ASSERT_TRUE(app->SetFeatures(false, share, "  " + exitPeer + "\u3000", {" 10.1.0.0/24", "", "fd00:1::/64"}).has_value());
  auto state = saved().value();
  EXPECT_EQ(state.ProvideExit, share);
  EXPECT_EQ(state.UseExit, exitPeer);
  // Blanks around an entry and empty entries are dropped: the control plane takes neither.
  EXPECT_EQ(state.Advertise, (std::vector<std::string>{"10.1.0.0/24", "fd00:1::/64"}));
  auto sent = cp.lastRequest().value();
  EXPECT_TRUE(sent.ExitNodeSet);
  EXPECT_EQ(sent.ExitNode, share);
  EXPECT_TRUE(sent.RoutesSet);
  EXPECT_EQ(sent.AdvertisedRoutes, state.Advertise);
  auto config = tunnel->last().value();
  // Expected on every platform, also where share is false: the advertised routes alone need the
  // address translation. It goes off further down, when both the routes and the exit offer are
  // gone.
  EXPECT_TRUE(config.ProvideNAT);
  EXPECT_EQ(config.ExitPeer, exitPeer);
  EXPECT_EQ(app->Snapshot().Phase, "connected");

  // Changing a feature while disconnected connects.
  ASSERT_TRUE(app->Disconnect().has_value());
  ASSERT_TRUE(app->SetFeatures(false, false, "", {}).has_value());
  EXPECT_EQ(app->Snapshot().Phase, "connected");
  EXPECT_FALSE(tunnel->last()->ProvideNAT);
  EXPECT_FALSE(cp.lastRequest()->ExitNode);
}

TEST_F(FlowTest, FeatureSaveFailureIsReturnedUnchangedAndNoConnectFollows) {
  ASSERT_TRUE(signInLin().has_value());
  int applies = tunnel->applyCount();
  // A folder where the state file should be: the save cannot replace it.
  ASSERT_TRUE(platform::removeFile(stateFile()).has_value());
  // The inner folder keeps the outer one from being empty, so it cannot be replaced or removed
  // like an empty folder, and the save fails without any change to access rights.
  std::filesystem::create_directories(std::filesystem::path(stateFile()) / "in-the-way");
  auto r = app->SetFeatures(true, false, "", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(isFeatureError(r.error()));
  // The save comes before the connect, so after a failed save the tunnel keeps running with its
  // earlier configuration.
  EXPECT_EQ(tunnel->applyCount(), applies);
  EXPECT_TRUE(app->State()->MagicDNS);  // stays installed in memory
}

TEST_F(FlowTest, MeshDnsFollowsTheFeature) {
  ASSERT_TRUE(signInLin().has_value());
  EXPECT_EQ(app->DNSAddr(), "");
  ASSERT_TRUE(app->SetFeatures(true, false, "", {}).has_value());
  std::string addr = app->DNSAddr();
  // Only the loopback host and the presence of a port are checked, because the port is not known
  // beforehand. The address is empty whenever the resolver is not running.
  EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  ASSERT_TRUE(app->SetFeatures(false, false, "", {}).has_value());
  EXPECT_EQ(app->DNSAddr(), "");
  ASSERT_TRUE(app->SetFeatures(true, false, "", {}).has_value());
  EXPECT_NE(app->DNSAddr(), "");
  ASSERT_TRUE(app->Logout().has_value());
  EXPECT_EQ(app->DNSAddr(), "");
}

TEST_F(FlowTest, RunRefreshesAtOnceAndStopsWhenAsked) {
  ASSERT_TRUE(signInLin().has_value());
  int calls = cp.registerCalls();
  // A second App on the same folder and tunnel finds the saved sign-in, so its refreshes reach the
  // control plane. With a beat of one hour, a call seen during the test can only be the one Run
  // makes at its start.
  auto longBeat = App::New(dir.str(), tunnel, [this](int port) { return discover(port); }, clock.fn(), Duration::zero(),
                           std::chrono::hours(1), false, [] { return std::vector<std::string>{}; });
  std::atomic<bool> refreshed = false;
  cp.setRegisterHook([&] { refreshed = true; });
  {
    // At the end of the block the jthread requests a stop and joins. Run has to wake from its wait
    // on that request, or the test would hang here for the hour.
    std::jthread loop([&](std::stop_token st) { longBeat->Run(st); });
    while (!refreshed) std::this_thread::yield();
  }  // stopping does not wait for the hour
  EXPECT_GE(cp.registerCalls(), calls + 1);
}

}  // namespace
}  // namespace korvane::app
