/*
 * Runs Up end to end against a loopback HTTP server and a temporary state folder, then checks
 * enrichTunnel and the control-plane address helpers directly with hand-built input. The fixture
 * saves a joined device and sets a server answer before each test. Up sees only the state file and
 * the HTTP reply, so a test that edits saved_ or answer_ has to call saveState() or cp_.answer()
 * before it calls Up. Discovery, apply and control-plane addresses are passed in as functions, and
 * the first two record their calls. Failing runs are judged by what they leave behind as well as
 * by their error: the result, the state file and the config file.
 */
#include "wg/plan.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/build_settings.h"
#include "client/keys.h"
#include "client/state.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/system.h"
#include "types/records.h"
#include "wg/test_dir.h"

namespace korvane::wg {
namespace {

// A control plane on 127.0.0.1 and a port the system picks: records every registration body
// and answers with whatever the test set.
class FakeControlPlane {
 public:
  FakeControlPlane() {
    // One exchange per connection: a client that keeps its connection open would otherwise
    // hold the server's stop back for the keep-alive time.
    server_.set_keep_alive_max_count(1);
    // Runs on a server thread, hence the lock shared with the test thread. The body is stored
    // before the reply goes out, so once Up has its answer, bodies() already holds the request.
    server_.Post("/api/v1/devices/register", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
    // Binding before the thread starts means url() has its final port when the constructor
    // returns. The socket already listens by then, so a client that connects before the accept
    // loop runs just waits.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() does nothing on a server that is not running yet. Without the wait, a very short test
  // could call it too early, and join() would then block on an accept loop nobody ends.
  ~FakeControlPlane() {
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }
  // Holds for every later request until the next call. Status and body change under one lock, so a
  // request cannot get the new status with the old body.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  void answer(const types::RegisterResponse& r) { answer(200, types::encodeJson(r)); }
  // Returns a copy, so the caller can read it without holding the lock.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // The thread starts in the constructor body, when all members exist, and is joined in the
  // destructor body, before any is destroyed. That is why the handler may use members declared
  // after thread_.
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  // Guarded by mu_.
  int status_ = 500;
  std::string answer_;
  std::vector<std::string> bodies_;
};

// Builds a peer that offers no exit and has no routes or endpoints unless asked.
types::Peer peer(std::string id, std::string ip, std::vector<std::string> endpoints = {},
                 bool exitNode = false, std::vector<std::string> routes = {}) {
  types::Peer p;
  p.ID = std::move(id);
  // Reads p.ID because id has been moved from; "dev-a" becomes "name-dev-a".
  p.Name = "name-" + p.ID;
  // Every peer from this helper has the same key, so tests have to tell peers apart by ID.
  p.PublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  p.VirtualIP = std::move(ip);
  p.Endpoints = std::move(endpoints);
  p.ExitNode = exitNode;
  p.Routes = std::move(routes);
  p.Account = "alice";  // the signed-in user's own device unless a test says otherwise
  return p;
}

// Keeps the tests off this machine's own networks.
LocalNetworksFunc noLocalNetworks() {
  return [] { return std::vector<std::string>{}; };
}

// GoogleTest builds a new fixture for each test, so the folder, the server and the recorded calls
// start empty every time.
class UpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pair has to be a real, matching one: Up refuses a mismatched pair before it contacts the
    // server, as BadKeypairTouchesNothing shows.
    auto kp = client::GenerateKeyPair();
    ASSERT_TRUE(kp);
    saved_.DeviceID = "dev-self";
    saved_.Name = "studio";
    saved_.PrivateKey = kp->PrivateKey;
    saved_.PublicKey = kp->PublicKey;
    saved_.VirtualIP = "100.64.0.2";
    saved_.ControlURL = cp_.url();
    saved_.Username = "alice";
    saved_.DisplayName = "Alice";
    saved_.Token = "tok-old";
    saved_.RelayURL = "relay-old";
    saved_.CIDR = "100.64.0.0/10";
    saved_.ListenPort = 41641;
    saved_.Endpoints = {"10.9.9.9:41641"};
    saved_.NetworkID = "net-old";
    saved_.NetworkName = "old";
    saved_.NetworkRole = "owner";
    saved_.NetworkPersonal = true;
    saveState();

    answer_.Device.ID = "dev-self";
    answer_.Device.VirtualIP = "100.64.0.7";
    answer_.Peers = {peer("dev-a", "100.64.0.8", {"192.168.1.5:51820"}),
                     peer("dev-b", "100.64.0.9")};
    answer_.Relay = "relay-new";
    answer_.CIDR = "100.64.0.0/10";
    cp_.answer(answer_);
  }

  void saveState() {
    // Hands over a copy, so saved_ stays exactly what the test set, whatever the call does with
    // its argument.
    client::LocalState copy = saved_;
    ASSERT_TRUE(client::SaveState(dir_.path(), copy));
  }
  std::string stateText() { return platform::readFile(client::StatePath(dir_.path())).value_or(""); }
  std::string confPath() { return platform::joinPath(dir_.path(), "korvane0.conf"); }

  // Discovery and control-plane addresses are fixed so the plan is the same on every machine.
  DiscoverFunc discover() {
    return [this](int port) {
      discoverPorts_.push_back(port);
      return std::vector<std::string>{"192.168.1.20:" + std::to_string(port)};
    };
  }
  ApplyFunc apply(Status result) {
    // Keeps a copy of each config so it can be compared after Up has returned. The status is
    // captured by value and is the same for every call; apply({}) stands for success.
    return [this, result](const InterfaceConfig& c) {
      applied_.push_back(c);
      return result;
    };
  }
  static ControlIPsFunc controlIPs(std::vector<std::string> ips = {"198.51.100.7"}) {
    // Captures the list by value because the returned function outlives the parameter.
    return [ips] { return ips; };
  }

  TestDir dir_;
  FakeControlPlane cp_;
  client::LocalState saved_;
  types::RegisterResponse answer_;
  std::vector<int> discoverPorts_;
  std::vector<InterfaceConfig> applied_;
};

// A dry run does everything except the apply step: it syncs, saves the state and writes the config
// file. A working apply function is passed all the same, so a stray call would be recorded.
TEST_F(UpTest, DryRunSyncsSavesAndWritesButNeverApplies) {
  // An empty token and a user without a user name leave the saved sign-in as it was.
  answer_.Token = "";
  answer_.User = types::Account{"", "Someone Else"};
  answer_.Network = types::NetworkInfo{"net-2", "team", "member", false, true};
  cp_.answer(answer_);

  UpOutcome out = Up(dir_.path(), true, discover(), apply({}), controlIPs(), noLocalNetworks());
  ASSERT_TRUE(out.ok()) << out.error->message();
  ASSERT_TRUE(out.result);
  const UpResult& r = *out.result;
  EXPECT_TRUE(r.DryRun);
  EXPECT_FALSE(r.Applied);
  EXPECT_TRUE(applied_.empty());

  // The sync request carries the fresh endpoints, the saved identity and the session token.
  EXPECT_EQ(discoverPorts_, std::vector<int>{41641});
  const auto bodies = cp_.bodies();
  // Stops the test here if the count is wrong, because the next line indexes the first body.
  ASSERT_EQ(bodies.size(), 1u);
  auto req = types::decodeRegisterRequest(bodies[0]);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Token, "tok-old");
  EXPECT_EQ(req->DeviceID, "dev-self");
  EXPECT_EQ(req->PublicKey, saved_.PublicKey);
  EXPECT_EQ(req->Endpoints, std::vector<std::string>{"192.168.1.20:41641"});
  // Both flags are expected although the test made no exit or route choice: the request states
  // these settings explicitly even when they are at their defaults.
  EXPECT_TRUE(req->ExitNodeSet);
  EXPECT_TRUE(req->RoutesSet);

  // Starts from the saved state and lists only the fields a sync may change. The whole-struct
  // comparison then also proves that the token, user name, display name and keys stayed as they
  // were.
  client::LocalState want = saved_;
  want.VirtualIP = "100.64.0.7";
  want.RelayURL = "relay-new";
  want.Endpoints = {"192.168.1.20:41641"};
  want.NetworkID = "net-2";
  want.NetworkName = "team";
  want.NetworkRole = "member";
  want.NetworkPersonal = false;
  ASSERT_TRUE(r.State);
  EXPECT_EQ(*r.State, want);
  auto onDisk = client::LoadState(dir_.path());
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(*onDisk, want);

  EXPECT_EQ(r.Peers, answer_.Peers);
  EXPECT_EQ(r.Endpoints, std::vector<std::string>{"192.168.1.20:41641"});
  EXPECT_EQ(r.ConfPath, confPath());
  // Only the expected fields are filled in. Comparing whole configs therefore also requires the
  // exit peer, extra routes and subnet map to stay at their defaults.
  InterfaceConfig wantCfg;
  wantCfg.Name = "korvane0";
  wantCfg.PrivateKey = saved_.PrivateKey;
  wantCfg.Address = "100.64.0.7/32";
  wantCfg.Peers = answer_.Peers;
  wantCfg.ListenPort = 41641;
  wantCfg.ConfPath = confPath();
  wantCfg.Bypass = {"198.51.100.7"};  // the control plane stays off the tunnel even without exit
  EXPECT_EQ(r.Config, wantCfg);
  // A missing file reads as "?", which cannot equal a rendered config, so the check fails instead
  // of passing by accident.
  EXPECT_EQ(platform::readFile(confPath()).value_or("?"), wantCfg.Render());
}

TEST_F(UpTest, AppliesAndTakesNewTokenAndUser) {
  answer_.Token = "tok-new";
  answer_.User = types::Account{"alice2", ""};
  answer_.Device.Name = "renamed";
  answer_.CIDR = "10.0.0.0/8";
  cp_.answer(answer_);

  // The explicit empty list replaces the helper's default address. With no exit node chosen
  // either, nothing is left to bypass.
  UpOutcome out = Up(dir_.path(), false, discover(), apply({}), controlIPs({}));
  ASSERT_TRUE(out.ok()) << out.error->message();
  const UpResult& r = *out.result;
  EXPECT_FALSE(r.DryRun);
  EXPECT_TRUE(r.Applied);
  ASSERT_EQ(applied_.size(), 1u);
  // What apply received and what the caller gets back must be the same config.
  EXPECT_EQ(applied_[0], r.Config);
  EXPECT_TRUE(r.Config.Bypass.empty());

  EXPECT_EQ(r.State->Token, "tok-new");
  EXPECT_EQ(r.State->Username, "alice2");
  EXPECT_EQ(r.State->DisplayName, "");  // replaced, even by an empty name
  // No network in the answer: the saved one stays.
  EXPECT_EQ(r.State->NetworkID, "net-old");
  EXPECT_TRUE(r.State->NetworkPersonal);
  // Identity fields never come from a sync answer.
  EXPECT_EQ(r.State->Name, "studio");
  EXPECT_EQ(r.State->CIDR, "100.64.0.0/10");
  // A failed load turns into a blank state, which cannot equal the result, so this also proves the
  // file is readable.
  EXPECT_EQ(client::LoadState(dir_.path()).value_or(client::LocalState{}), *r.State);
}

TEST_F(UpTest, ApplyFailureReturnsResultAndErrorAndKeepsFiles) {
  UpOutcome out = Up(dir_.path(), false, discover(), apply(err("netsh: Access is denied.")),
                     controlIPs(), noLocalNetworks());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "netsh: Access is denied.");
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.result->Applied);
  EXPECT_EQ(out.result->State->VirtualIP, "100.64.0.7");
  EXPECT_EQ(applied_.size(), 1u);
  EXPECT_EQ(client::LoadState(dir_.path()).value_or(client::LocalState{}).VirtualIP, "100.64.0.7");
  EXPECT_EQ(platform::readFile(confPath()).value_or("?"), out.result->Config.Render());
}

// An empty apply function is an error only in a real run, and only once the config is written;
// EmptyFolderMeansDefaultStateDir passes one in a dry run and succeeds.
TEST_F(UpTest, WithoutApplyFunctionARealRunFailsAfterWriting) {
  UpOutcome out = Up(dir_.path(), false, discover(), {}, controlIPs(), noLocalNetworks());
  ASSERT_FALSE(out.ok());
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.result->Applied);
  EXPECT_TRUE(platform::fileExists(confPath()));
}

TEST_F(UpTest, NotJoined) {
  TestDir empty;
  UpOutcome out = Up(empty.path(), false, discover(), apply({}), controlIPs(), noLocalNetworks());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "not joined");
  EXPECT_FALSE(out.result);
  // Nothing may be created in a folder without a state. If listing fails, the one-element fallback
  // makes the check fail too.
  EXPECT_TRUE(platform::listDir(empty.path()).value_or(std::vector<std::string>{"?"}).empty());

  // A state file that does not decode is no joined device either, and stays as it was.
  ASSERT_TRUE(platform::writeFile(client::StatePath(dir_.path()), "{not json", 0600));
  out = Up(dir_.path(), false, discover(), apply({}), controlIPs(), noLocalNetworks());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "not joined");
  EXPECT_EQ(stateText(), "{not json");
  // These recorders are shared by both runs above, so the checks cover the empty folder and the
  // undecodable file together.
  EXPECT_TRUE(cp_.bodies().empty());
  EXPECT_TRUE(discoverPorts_.empty());
  EXPECT_TRUE(applied_.empty());
}

// Each key is valid by itself, but the public one belongs to another pair. The mismatch has to be
// found before the sync, so the server sees no request and both files stay untouched.
TEST_F(UpTest, BadKeypairTouchesNothing) {
  auto other = client::GenerateKeyPair();
  ASSERT_TRUE(other);
  saved_.PublicKey = other->PublicKey;
  saveState();
  const std::string before = stateText();
  UpOutcome out = Up(dir_.path(), false, discover(), apply({}), controlIPs(), noLocalNetworks());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "bad keypair");
  EXPECT_FALSE(out.result);
  EXPECT_TRUE(cp_.bodies().empty());
  EXPECT_EQ(stateText(), before);
  EXPECT_FALSE(platform::fileExists(confPath()));
}

// The server's "error" text becomes the cause, and the outer message adds the "sync failed: "
// prefix to it. A refused sync ends the run before anything is saved or written.
TEST_F(UpTest, SyncRefusedIsWrappedAndTouchesNothing) {
  cp_.answer(401, R"({"error":"invalid token"})");
  const std::string before = stateText();
  UpOutcome out = Up(dir_.path(), false, discover(), apply({}), controlIPs(), noLocalNetworks());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "sync failed: invalid token");
  ASSERT_NE(out.error->cause(), nullptr);
  EXPECT_EQ(out.error->cause()->message(), "invalid token");
  EXPECT_FALSE(out.result);
  EXPECT_EQ(stateText(), before);
  EXPECT_FALSE(platform::fileExists(confPath()));
  EXPECT_TRUE(applied_.empty());
}

TEST_F(UpTest, SyncUnreachableKeepsTransportWords) {
  // A port that was just free: nothing listens on it. httplib closes a bound socket only when
  // its accept loop ends, so run the loop and end it.
  httplib::Server s;
  const int port = s.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { s.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::yield();
  s.stop();
  t.join();
  saved_.ControlURL = "http://127.0.0.1:" + std::to_string(port);
  saveState();
  UpOutcome out = Up(dir_.path(), false, discover(), apply({}), controlIPs(), noLocalNetworks());
  ASSERT_FALSE(out.ok());
  // The prefix is pinned exactly; of the transport's own wording only the fragment below is
  // required.
  EXPECT_TRUE(out.error->message().starts_with("sync failed: ")) << out.error->message();
  EXPECT_TRUE(out.error->contains("connection refused")) << out.error->message();
}

// The folder makes the config write fail at a point where the state is already saved. Unlike a
// failed apply, this gives no result and apply is never reached, yet the new address is on disk.
TEST_F(UpTest, ConfigFileNotWrittenAfterStateSaved) {
  ASSERT_TRUE(platform::makeDirs(confPath(), 0700));  // a folder where the file should go
  UpOutcome out = Up(dir_.path(), false, discover(), apply({}), controlIPs(), noLocalNetworks());
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(out.result);
  EXPECT_TRUE(applied_.empty());
  EXPECT_EQ(client::LoadState(dir_.path()).value_or(client::LocalState{}).VirtualIP, "100.64.0.7");
}

TEST_F(UpTest, EmptyFolderMeansDefaultStateDir) {
  const auto old = platform::getEnv("KORVANE_STATE_DIR");
  platform::setEnv("KORVANE_STATE_DIR", dir_.path());
  UpOutcome out = Up("", true, discover(), {}, controlIPs(), noLocalNetworks());
  // The variable belongs to the whole process, so it is put back before the first assertion: a
  // failing ASSERT leaves the test at once and would carry the changed value into later tests.
  platform::setEnv("KORVANE_STATE_DIR", old);
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.result->ConfPath, confPath());
  EXPECT_TRUE(platform::fileExists(confPath()));
}

// The whole path from the control plane's answer to the planned extras.
TEST_F(UpTest, PlansExitNodeSubnetsBypassAndNat) {
  saved_.UseExit = "dev-exit";
  // Advertising a subnet is enough to turn NAT on below, although this device does not offer
  // itself as an exit node.
  saved_.Advertise = {"192.168.50.0/24"};
  saveState();
  answer_.Peers = {peer("dev-a", "100.64.0.8", {"192.168.1.5:51820"}, false, {"10.1.0.0/16"}),
                   peer("dev-exit", "100.64.0.9", {"203.0.113.9:51820", "10.0.0.9:51820"}, true)};
  cp_.answer(answer_);
  UpOutcome out = Up(dir_.path(), false, discover(), apply({}), controlIPs(), noLocalNetworks());
  ASSERT_TRUE(out.ok()) << out.error->message();
  const InterfaceConfig& c = out.result->Config;
  EXPECT_EQ(c.ExitPeer, "dev-exit");
  EXPECT_EQ(c.ExtraRoutes, (std::vector<std::string>{"10.1.0.0/16", "0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(c.PeerCIDRs, (std::map<std::string, std::vector<std::string>>{{"dev-a", {"10.1.0.0/16"}}}));
  EXPECT_EQ(c.Bypass, (std::vector<std::string>{"203.0.113.9", "198.51.100.7"}));
  EXPECT_TRUE(c.ProvideNAT);
  EXPECT_EQ(c.DNS, "");
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0], c);
  // The file carries none of the routing extras.
  const std::string text = platform::readFile(confPath()).value_or("");
  EXPECT_EQ(text.find("0.0.0.0/1"), std::string::npos);
  EXPECT_EQ(text.find("10.1.0.0/16"), std::string::npos);
}

// ---- enrichTunnel on its own ----

client::LocalState choices(std::string useExit, bool provideExit = false,
                           std::vector<std::string> advertise = {}) {
  client::LocalState s;
  // Matches the account that peer() sets, so those peers count as the user's own devices and their
  // subnets are accepted without consent.
  s.Username = "alice";
  s.UseExit = std::move(useExit);
  s.ProvideExit = provideExit;
  s.Advertise = std::move(advertise);
  return s;
}

// The peer offers both an exit and a subnet, and the lists are filled beforehand, so any planning
// or clearing done without a state would show. Both entry points are held to this.
TEST(EnrichTunnel, NoStateChangesNothing) {
  InterfaceConfig c;
  c.Peers = {peer("a", "100.64.0.8", {"1.2.3.4:5"}, true, {"10.0.0.0/8"})};
  c.Bypass = {"keep"};
  c.ExtraRoutes = {"keep/32"};
  const InterfaceConfig before = c;
  enrichTunnel(c, nullptr, [] { return std::vector<std::string>{"198.51.100.7"}; });
  EXPECT_EQ(c, before);
  EnrichTunnel(c, nullptr);
  EXPECT_EQ(c, before);
}

// The exit peer is chosen by ID and has to offer exit. Its first endpoint matters only for the
// bypass: if no plain address can be taken from it, as with a host name, a zone or a missing port,
// the peer still becomes the exit and only the control plane is bypassed.
TEST(EnrichTunnel, ExitNodeChoice) {
  struct Case {
    std::string name;
    std::string useExit;
    types::Peer exitPeer;
    std::string wantExit;
    std::vector<std::string> wantBypass;
  } cases[] = {
      {"ipv4 endpoint", "x", peer("x", "100.64.0.9", {"203.0.113.9:51820"}, true), "x",
       {"203.0.113.9", "198.51.100.7"}},
      {"only the first endpoint counts", "x",
       peer("x", "100.64.0.9", {"exit.example:51820", "203.0.113.9:51820"}, true), "x",
       {"198.51.100.7"}},
      {"ipv6 in brackets", "x", peer("x", "100.64.0.9", {"[2001:db8::1]:51820"}, true), "x",
       {"2001:db8::1", "198.51.100.7"}},
      {"mapped ipv4", "x", peer("x", "100.64.0.9", {"[::ffff:203.0.113.9]:7"}, true), "x",
       {"::ffff:203.0.113.9", "198.51.100.7"}},
      {"empty port still splits", "x", peer("x", "100.64.0.9", {"203.0.113.9:"}, true), "x",
       {"203.0.113.9", "198.51.100.7"}},
      {"no port", "x", peer("x", "100.64.0.9", {"203.0.113.9"}, true), "x", {"198.51.100.7"}},
      {"zone", "x", peer("x", "100.64.0.9", {"[fe80::1%eth0]:51820"}, true), "x", {"198.51.100.7"}},
      {"not an address", "x", peer("x", "100.64.0.9", {"256.1.1.1:51820"}, true), "x",
       {"198.51.100.7"}},
      {"no endpoints", "x", peer("x", "100.64.0.9", {}, true), "x", {"198.51.100.7"}},
      {"peer does not offer exit", "x", peer("x", "100.64.0.9", {"203.0.113.9:51820"}, false), "",
       {"198.51.100.7"}},
      {"chosen peer not in list", "gone", peer("x", "100.64.0.9", {"203.0.113.9:51820"}, true), "",
       {"198.51.100.7"}},
      {"no choice", "", peer("x", "100.64.0.9", {"203.0.113.9:51820"}, true), "", {"198.51.100.7"}},
  };
  for (const auto& tc : cases) {
    InterfaceConfig c;
    // The unrelated peer comes first, so taking the first entry instead of matching the ID would
    // fail.
    c.Peers = {peer("other", "100.64.0.8"), tc.exitPeer};
    // Has to be gone afterwards: the bypass list is rebuilt, not appended to.
    c.Bypass = {"stale"};
    const client::LocalState s = choices(tc.useExit);
    enrichTunnel(c, &s, [] { return std::vector<std::string>{"198.51.100.7"}; }, noLocalNetworks());
    EXPECT_EQ(c.ExitPeer, tc.wantExit) << tc.name;
    EXPECT_EQ(c.Bypass, tc.wantBypass) << tc.name;
    // The two half routes depend on the exit choice alone, not on whether its endpoint gave an
    // address.
    const std::vector<std::string> wantRoutes =
        tc.wantExit.empty() ? std::vector<std::string>{}
                            : std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"};
    EXPECT_EQ(c.ExtraRoutes, wantRoutes) << tc.name;
    EXPECT_FALSE(c.ProvideNAT) << tc.name;
  }
}

TEST(EnrichTunnel, SubnetsAreNotDeduplicated) {
  InterfaceConfig c;
  c.Peers = {peer("a", "100.64.0.8", {}, false, {"10.1.0.0/16", "10.2.0.0/16"}),
             peer("b", "100.64.0.9", {}, false, {"10.1.0.0/16"}),
             peer("c", "100.64.0.10"),
             // A later entry for the same device replaces the earlier one's subnets.
             peer("b", "100.64.0.11", {}, false, {"10.3.0.0/16"})};
  // A leftover from an earlier plan, expected to disappear because the map is rebuilt.
  c.PeerCIDRs = {{"stale", {"1.0.0.0/8"}}};
  const client::LocalState s = choices("");
  enrichTunnel(c, &s, [] { return std::vector<std::string>{}; }, noLocalNetworks());
  EXPECT_EQ(c.ExtraRoutes,
            (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16", "10.1.0.0/16", "10.3.0.0/16"}));
  EXPECT_EQ(c.PeerCIDRs, (std::map<std::string, std::vector<std::string>>{
                             {"a", {"10.1.0.0/16", "10.2.0.0/16"}}, {"b", {"10.3.0.0/16"}}}));
  EXPECT_TRUE(c.Bypass.empty());  // no exit node and no control-plane address
  EXPECT_EQ(c.ExitPeer, "");
}

// The takeover seen in the field: a device of another account advertised the control plane, two
// ranges that together cover the internet, and a public resolver.
TEST(EnrichTunnel, AnotherAccountCannotTakeOverRoutes) {
  types::Peer mallory = peer("dev-m", "100.64.0.20", {"203.0.113.50:51820"}, false,
                             {"10.76.0.1/32", "0.0.0.0/2", "128.0.0.0/1", "8.8.8.8/32"});
  // Differs from the state's user name, which makes all four routes depend on the user's consent.
  mallory.Account = "mallory";
  InterfaceConfig c;
  c.Peers = {peer("dev-own", "100.64.0.8", {"192.0.2.8:51820"}, false, {"10.50.0.0/16"}), mallory};
  client::LocalState s = choices("");
  auto control = [] { return std::vector<std::string>{"10.76.0.1"}; };
  enrichTunnel(c, &s, control, noLocalNetworks());
  // Without consent not one of the other account's routes is planned, while the user's own device
  // keeps its subnet.
  EXPECT_EQ(c.ExtraRoutes, (std::vector<std::string>{"10.50.0.0/16"}));
  EXPECT_EQ(c.PeerCIDRs, (std::map<std::string, std::vector<std::string>>{{"dev-own", {"10.50.0.0/16"}}}));

  // Allowed by the user: the resolver route comes, the control plane and the wide ranges never.
  s.RouteConsent = {"dev-m"};
  // Empties the list so the routes expected below come from the second call alone.
  c.ExtraRoutes.clear();
  enrichTunnel(c, &s, control, noLocalNetworks());
  EXPECT_EQ(c.ExtraRoutes, (std::vector<std::string>{"10.50.0.0/16", "8.8.8.8/32"}));
  // Indexing adds an empty entry if the key is missing, so a lost subnet shows as a failed
  // comparison.
  EXPECT_EQ(c.PeerCIDRs["dev-m"], (std::vector<std::string>{"8.8.8.8/32"}));
}

// Either offering an exit or advertising a subnet turns NAT on. Using another device as exit does
// not.
TEST(EnrichTunnel, ProvideNat) {
  struct Case {
    client::LocalState s;
    bool want;
  } cases[] = {
      {choices("", false, {}), false},
      {choices("", true, {}), true},
      {choices("", false, {"192.168.50.0/24"}), true},
      {choices("x", false, {}), false},
  };
  for (const auto& tc : cases) {
    InterfaceConfig c;
    // Starts from the opposite of the expected value, so the flag has to be assigned in both
    // directions and not merely left alone.
    c.ProvideNAT = !tc.want;
    enrichTunnel(c, &tc.s, [] { return std::vector<std::string>{}; });
    EXPECT_EQ(c.ProvideNAT, tc.want);
  }
}

// ---- the control plane's addresses ----

TEST(ControlIPs, KeepsIPv4InResolverOrder) {
  // Mixes plain IPv4, IPv6, IPv4-mapped IPv6 in dotted and hex form, and text that is no address.
  LookupHostFunc fake = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host != "cp.example") return err("lookup " + host + ": no such host");
    return std::vector<std::string>{"203.0.113.5", "2001:db8::5", "::ffff:198.51.100.9",
                                    "::FFFF:c633:640a", "::1", "1.2.3.4", "garbage"};
  };
  // Mapped addresses are unwrapped: c633:640a is the bytes 198, 51, 100, 10. Real IPv6 addresses
  // and the unparsable entry are dropped, and the order stays.
  EXPECT_EQ(ipv4Addresses("cp.example", fake),
            (std::vector<std::string>{"203.0.113.5", "198.51.100.9", "198.51.100.10", "1.2.3.4"}));
  // A failed lookup gives an empty list, not an error.
  EXPECT_TRUE(ipv4Addresses("other.example", fake).empty());
  EXPECT_TRUE(ipv4Addresses("", fake).empty());
}

// The bypass keeps the control plane the device is signed in at, not only the built-in one.
TEST(ControlIPs, BuiltInAndSignedInControlPlanes) {
  // Taken from the code so the test holds whatever control plane is built in.
  const std::string builtin = defaultControlHost();
  LookupHostFunc fake = [&](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == builtin) return std::vector<std::string>{"198.51.100.7", "198.51.100.8"};
    if (host == "cp.dev.example") return std::vector<std::string>{"10.76.0.1", "198.51.100.8"};
    if (host == "10.76.0.9") return std::vector<std::string>{"10.76.0.9"};
    return err("lookup " + host + ": no such host");
  };
  struct Case {
    std::string url;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"198.51.100.7", "198.51.100.8"}},
      {std::string(client::builtinControlURL()), {"198.51.100.7", "198.51.100.8"}},
      {"https://cp.dev.example:8443", {"198.51.100.7", "198.51.100.8", "10.76.0.1"}},  // no repeats
      {"http://10.76.0.9:8080", {"198.51.100.7", "198.51.100.8", "10.76.0.9"}},
      {"https://unknown.example", {"198.51.100.7", "198.51.100.8"}},
  };
  // Built-in addresses come first, then new ones from the signed-in host. If that host cannot be
  // resolved, the built-in ones still come back.
  for (const auto& tc : cases) EXPECT_EQ(controlPlaneIPs(tc.url, fake), tc.want) << tc.url;
}

TEST(ControlIPs, SystemResolverForLocalhost) {
  // localhost comes from the hosts file, so this asks no outside server.
  auto ips = ipv4Addresses("localhost", [](const std::string& h) { return platform::lookupHost(h); });
  // Looks for one member and not an exact list, since the hosts file may add other addresses.
  EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
  // An IPv6 localhost entry such as ::1 must have been filtered out.
  for (const auto& ip : ips) EXPECT_EQ(ip.find(':'), std::string::npos) << ip;
}

TEST(ControlIPs, HostOfTheBuiltInAddress) {
  EXPECT_EQ(defaultControlHost(), urlHost(client::builtinControlURL()));
  EXPECT_FALSE(defaultControlHost().empty());
  struct Case {
    std::string url, host;
  } cases[] = {
      {"https://control.example", "control.example"},
      {"https://control.example:8443/prefix?q=1#f", "control.example"},
      {"http://user:pw@cp.example/", "cp.example"},
      {"https://[2001:db8::1]:8443", "2001:db8::1"},
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"control.example", ""},
      {"https://[::1", ""},
  };
  // User info, port, path and brackets are stripped. Without a scheme, or with a bracket left
  // open, the host is empty.
  for (const auto& c : cases) EXPECT_EQ(urlHost(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace korvane::wg
