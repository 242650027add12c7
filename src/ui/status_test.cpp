#include "ui/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "app/testing/app_test_peer.h"
#include "app/testing/flow_fixture.h"
#include "base/json.h"
#include "base/log.h"
#include "ui/file_drop.h"
#include "wg/recording_runner.h"
#include "wg/split_dns.h"

namespace korvane::ui {
namespace {

using app::AppTestPeer;

class StatusTest : public app::testing::FlowTest {
 protected:
  // Leaves the file drop source empty, which is why documents built here have null transfers and
  // automatic receiving off.
  json::Json status(CountersFunc counters = {}) {
    StatusSources s;
    s.controlURL = "https://control.test";
    s.counters = std::move(counters);
    return PanelStatus(*app, s);
  }
};

TEST_F(StatusTest, SignedOut) {
  auto d = status();
  EXPECT_EQ(d.size(), 31u);
  EXPECT_EQ(d["product"], "Tessaly");
  EXPECT_EQ(d["control_url"], "https://control.test");
  EXPECT_EQ(d["logged_in"], false);
  EXPECT_EQ(d["phase"], "未连接");
  EXPECT_EQ(d["tunnel"], false);
  EXPECT_EQ(d["online"], 0);
  EXPECT_EQ(d["total"], 0);
  EXPECT_TRUE(d["devices"].is_array());
  EXPECT_TRUE(d["devices"].empty());
  EXPECT_TRUE(d["transfers"].is_null());
  EXPECT_EQ(d["auto_receive"], false);
  EXPECT_TRUE(d["advertise"].is_null());
  EXPECT_EQ(d["can_provide"], true);
  EXPECT_EQ(d["can_advertise"], true);
  EXPECT_TRUE(d["logs"].is_array());
  EXPECT_EQ(d["file_drop"], "不可用") << "no file drop service, so nothing listens";
#ifdef _WIN32
  EXPECT_EQ(d["forward_note"], kForwardNoteWindows);
#else
  EXPECT_EQ(d["forward_note"], kForwardNoteLinux);
  EXPECT_NE(d["forward_note"].get<std::string>().find("nftables"), std::string::npos);
#endif
  EXPECT_EQ(d["version"], "0.7.0");
  EXPECT_EQ(d["inbox"], dir.file("inbox"));
  EXPECT_EQ(d["rx_bytes"], 0);
  EXPECT_EQ(d["dns_addr"], "");
  EXPECT_EQ(d["dns_note"], "");
}

TEST_F(StatusTest, ConnectedWithPeers) {
  const std::string online = addLinPeer("desk");
  clock.advance(std::chrono::hours(2));
  addLinPeer("nas");
  const std::string away = addLinPeer("old");
  cp.updatePeer(away, [&](types::Peer& p) { p.LastSeenAt = kZeroTime; });
  cp.updatePeer(online, [&](types::Peer& p) { p.LastSeenAt = clock.now(); p.ExitNode = true; p.Routes = {"10.9.0.0/16"}; });
  ASSERT_TRUE(signInLin());
  auto d = status([] { return TrafficCounters{1234, 99}; });
  EXPECT_EQ(d["phase"], "已连接");
  EXPECT_EQ(d["tunnel"], true);
  EXPECT_EQ(d["logged_in"], true);
  EXPECT_EQ(d["rx_bytes"], 1234);
  EXPECT_EQ(d["tx_bytes"], 99);
  ASSERT_EQ(d["devices"].size(), 4u);
  EXPECT_EQ(d["total"], 4);
  EXPECT_EQ(d["online"], 1 + static_cast<int>(app->Snapshot().OnlinePeers));
  const auto& self = d["devices"][0];
  // The seven of this device, and what it offers as the peers' entries say it of them.
  EXPECT_EQ(self.size(), 9u);
  EXPECT_EQ(self["exit_node"], false);
  EXPECT_EQ(self["routes"], "");
  EXPECT_EQ(self["self"], true);
  EXPECT_EQ(self["status"], "在线");
  EXPECT_EQ(self["seen"], "本机");
  EXPECT_EQ(self["name"], "studio");
  for (std::size_t i = 1; i < 4; ++i) {
    const auto& p = d["devices"][i];
    // The ten of every peer, its path from the tunnel ("path", "reachable", "candidates"), then
    // "route_states" and "route_consent".
    EXPECT_EQ(p.size(), 15u);
    EXPECT_EQ(p["self"], false);
    EXPECT_FALSE(p["id"].get<std::string>().empty());
    if (p["name"] == "old") {
      EXPECT_EQ(p["seen"], "");
    }
    if (p["name"] == "desk") {
      EXPECT_EQ(p["exit_node"], true);
      EXPECT_EQ(p["routes"], "10.9.0.0/16");
      EXPECT_EQ(p["seen"], seenText(clock.now()));
    }
  }
  EXPECT_EQ(d["peers"].size(), 3u);

  // Signed in but not connected: this device reads offline and counts only its online peers.
  ASSERT_TRUE(app->Disconnect());
  auto off = status();
  EXPECT_EQ(off["phase"], "未连接");
  EXPECT_EQ(off["devices"][0]["status"], "离线");
  EXPECT_EQ(off["online"], static_cast<int>(app->Snapshot().OnlinePeers));
}

// A peer's path is what the tunnel uses, and only while its session lives; the control plane's
// presence and what the peer registered say nothing of it. The kept text follows a session that
// is made or lost, as it follows a record change.
TEST_F(StatusTest, PathComesFromTheTunnelOnly) {
  const std::string k2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
  const std::string k3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
  const std::string k4 = "BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=";
  auto hex = [](char digit) {
    std::string h;
    for (int i = 0; i < 32; ++i) h += std::string("0") + digit;
    return h;
  };
  addLinPeer("desk", {"192.168.1.2:51820", "203.0.113.5:51820"}, k2);
  addLinPeer("nas", {"192.168.1.3:51820"}, k3);
  addLinPeer("tablet", {}, k4);
  ASSERT_TRUE(signInLin());
  std::mutex mu;
  std::map<std::string, wg::LivePeer> live{
      {hex('2'), {"198.51.100.9:4500", clock.now() - std::chrono::seconds(170), 0, 0}},
      {hex('3'), {"192.168.1.3:51820", clock.now() - std::chrono::seconds(200), 0, 0}}};
  StatusSources s;
  s.paths = [&] {
    std::lock_guard lock(mu);
    return live;
  };
  auto device = [](const json::Json& d, const std::string& name) {
    for (const auto& dev : d["devices"]) {
      if (dev["name"] == name) return dev;
    }
    return json::Json();
  };
  auto row = [](const json::Json& d, const std::string& name) {
    for (const auto& r : d["peers"]) {
      if (r["name"] == name) return r;
    }
    return json::Json();
  };

  auto d = PanelStatus(*app, s);
  EXPECT_EQ(device(d, "desk")["path"], "直连 198.51.100.9:4500") << "the roamed endpoint, not a registered one";
  EXPECT_EQ(device(d, "desk")["reachable"], true);
  EXPECT_EQ(device(d, "desk")["candidates"], (std::vector<std::string>{"192.168.1.2:51820", "203.0.113.5:51820"}));
  EXPECT_EQ(row(d, "desk")["direct"], "直连 198.51.100.9:4500");
  for (const char* name : {"nas", "tablet"}) {
    EXPECT_EQ(device(d, name)["status"], "在线") << name << ": presence stays the control plane's word";
    EXPECT_EQ(device(d, name)["path"], kNoPath) << name;
    EXPECT_EQ(device(d, name)["reachable"], false) << name;
    EXPECT_EQ(row(d, name)["direct"], kNoPath) << name;
  }
  EXPECT_EQ(device(d, "tablet")["candidates"], std::vector<std::string>{});
  EXPECT_EQ(device(PanelStatus(*app, StatusSources{}), "desk")["path"], kNoPath) << "no tunnel, no path";

  StatusText texts;
  auto text = [&] { return *texts.text(*app, s); };
  const std::string first = text();
  EXPECT_EQ(text(), first);
  const auto builds = texts.builds();
  {
    std::lock_guard lock(mu);
    live[hex('3')].lastHandshake = clock.now() - std::chrono::seconds(1);
  }
  EXPECT_NE(text().find("\"直连 192.168.1.3:51820\""), std::string::npos);
  EXPECT_EQ(texts.builds(), builds + 1);
  // Time alone ends a session that nothing renews, while the peers stay online.
  clock.advance(std::chrono::seconds(20));
  const std::string later = text();
  EXPECT_EQ(texts.builds(), builds + 2);
  EXPECT_EQ(later.find("直连 198.51.100.9"), std::string::npos) << later;
  EXPECT_NE(later.find("直连 192.168.1.3"), std::string::npos) << later;
  EXPECT_EQ(later, PanelStatusText(*app, s) + "\n");
}

// Each advertised route is shown with what became of it and why, with whose word it needs.
TEST_F(StatusTest, RoutesShowTheirStateReasonAndConsent) {
  const std::string own = addLinPeer("nas");
  cp.updatePeer(own, [](types::Peer& p) { p.Routes = {"10.50.0.0/16"}; });
  types::Peer m;
  m.Name = "mallory-box";
  m.PublicKey = "key-m";
  // An account other than the signed-in "lin" makes this peer's routes need consent, while "nas"
  // counts as an own device.
  m.Account = "mei";
  m.Routes = {"198.51.100.1/32", "8.8.8.8/32"};
  const std::string stranger = cp.addPeer(m, cp.personalNetwork("lin"));
  ASSERT_TRUE(signInLin());

  // Returns a copy of the row, or a null value when no device has the name. A copy does not follow
  // later changes, so the row is looked up again after consent is given.
  auto find = [](const json::Json& d, const std::string& name) {
    for (const auto& dev : d["devices"]) {
      if (dev["name"] == name) return dev;
    }
    return json::Json();
  };
  auto d = status();
  auto nas = find(d, "nas");
  EXPECT_EQ(nas["route_consent"], "own");
  ASSERT_EQ(nas["route_states"].size(), 1u);
  EXPECT_EQ(nas["route_states"][0]["route"], "10.50.0.0/16");
  EXPECT_EQ(nas["route_states"][0]["state"], "installed");
  EXPECT_EQ(nas["route_states"][0]["reason"], "");
  auto box = find(d, "mallory-box");
  EXPECT_EQ(box["route_consent"], "not_allowed");
  EXPECT_EQ(box["routes"], "198.51.100.1/32 8.8.8.8/32");  // the old text stays as it was
  ASSERT_EQ(box["route_states"].size(), 2u);
  // Routes of one peer are judged one by one: the first is skipped because it is the control
  // plane's address, the second only waits for consent.
  EXPECT_EQ(box["route_states"][0]["state"], "skipped");
  EXPECT_NE(box["route_states"][0]["reason"].get<std::string>().find("控制面 198.51.100.1"), std::string::npos);
  EXPECT_EQ(box["route_states"][1]["state"], "waiting");
  EXPECT_EQ(box["route_states"][1]["reason"], "来自其他账号（mei）的设备，等你允许后才会使用。");

  ASSERT_TRUE(app->SetRouteConsent(stranger, true));
  d = status();
  box = find(d, "mallory-box");
  EXPECT_EQ(box["route_consent"], "allowed");
  EXPECT_EQ(box["route_states"][1]["state"], "installed");
  // The streamed text says the same as the tree.
  StatusSources s;
  // These sources must equal the ones status() uses, or the text would differ from the tree for
  // that reason alone.
  s.controlURL = "https://control.test";
  EXPECT_EQ(PanelStatusText(*app, s), json::dumpCompact(d));
}

// Peers seen in the same minute share their "seen" text; any other second of another minute,
// or no time at all, gets its own.
TEST_F(StatusTest, SeenTextFollowsEachPeersOwnMinute) {
  // Starting from a whole minute makes the offsets exact: +1 s and +59 s (a, b) share a minute,
  // +60 s and +119 s (c, g) share the next, and -1 s (d) falls in the one before. With an
  // unrounded start, a and b could land in different minutes.
  const Time minute = std::chrono::floor<std::chrono::minutes>(clock.now());
  const std::vector<std::pair<std::string, Time>> seen = {
      {"a", minute + std::chrono::seconds(1)},   {"b", minute + std::chrono::seconds(59)},
      {"c", minute + std::chrono::seconds(60)},  {"d", minute - std::chrono::seconds(1)},
      {"e", minute - std::chrono::hours(26)},    {"f", kZeroTime},
      {"g", minute + std::chrono::seconds(119)},
  };
  for (const auto& [name, at] : seen) {
    const std::string id = addLinPeer(name);
    cp.updatePeer(id, [&](types::Peer& p) { p.LastSeenAt = at; });
  }
  ASSERT_TRUE(signInLin());
  const auto d = status();
  // Counts the rows compared, since a peer missing from the document would otherwise pass
  // unnoticed.
  std::size_t checked = 0;
  for (const auto& [name, at] : seen) {
    for (const auto& dev : d["devices"]) {
      if (dev["name"] != name) continue;
      EXPECT_EQ(dev["seen"], seenText(at)) << name;
      ++checked;
    }
  }
  EXPECT_EQ(checked, seen.size());
  // Row 0 is this device, so rows 1, 2 and 3 are expected to be a, b and c in that order.
  EXPECT_EQ(d["devices"][1]["seen"], d["devices"][2]["seen"]);
  EXPECT_NE(d["devices"][2]["seen"], d["devices"][3]["seen"]);
}

TEST_F(StatusTest, MessagePrefersTheActionErrorUnlessBlank) {
  AppTestPeer::fail(*app, "出错了");
  EXPECT_EQ(status()["message"], "出错了");
  // The ideographic space U+3000 counts as blank just like the ASCII ones.
  AppTestPeer::fail(*app, " \u3000 ");
  EXPECT_EQ(status()["message"], "");  // no sync error yet: the blank action error gives way
}

// A file drop that only lists transfers, for the document's "transfers".
class ListedFileDrop final : public FileDrop, public FileDropSource {
 public:
  explicit ListedFileDrop(json::Json items) : items_(std::move(items)) {}
  void HandleSend(const httplib::Request&, httplib::Response&, const httplib::ContentReader&) override {}
  void HandleRespond(const httplib::Request&, httplib::Response&, const httplib::ContentReader&) override {}
  void HandleCancel(const httplib::Request&, httplib::Response&, const httplib::ContentReader&) override {}
  void SetAuto(bool on) override {
    std::lock_guard lock(mu_);
    auto_ = on;
  }
  bool Auto() const override {
    std::lock_guard lock(mu_);
    return auto_;
  }
  json::Json Items() const override {
    std::lock_guard lock(mu_);
    return items_;
  }
  void setItems(json::Json items) {
    std::lock_guard lock(mu_);
    items_ = std::move(items);
  }
  std::shared_ptr<FileDrop> Files() override { return std::shared_ptr<FileDrop>(std::shared_ptr<void>(), this); }
  std::shared_ptr<FileDrop> Existing() const override {
    return std::shared_ptr<FileDrop>(std::shared_ptr<void>(), const_cast<ListedFileDrop*>(this));
  }

 private:
  mutable std::mutex mu_;
  json::Json items_;
  bool auto_ = true;
};

// This device's entry shows the exit offer and the subnets it advertises, in the form of the
// peers' entries.
TEST_F(StatusTest, SelfEntryShowsWhatThisDeviceOffers) {
  ASSERT_TRUE(signInLin());
#ifdef _WIN32
  const bool exit = false;  // this system offers no exit
#else
  const bool exit = true;
#endif
  ASSERT_TRUE(app->SetFeatures(false, exit, "", {" 192.168.50.0/24", "10.8.0.0/16"}));
  auto d = status();
  const auto& self = d["devices"][0];
  ASSERT_EQ(self["self"], true);
  EXPECT_EQ(self["exit_node"], exit);
  EXPECT_EQ(self["routes"], "192.168.50.0/24 10.8.0.0/16");
  ASSERT_TRUE(app->SetFeatures(false, false, "", {}));
  d = status();
  EXPECT_EQ(d["devices"][0]["exit_node"], false);
  EXPECT_EQ(d["devices"][0]["routes"], "");
}

// A file drop that says whether its listener runs.
class ListeningFileDrop final : public FileDrop, public FileDropSource {
 public:
  void HandleSend(const httplib::Request&, httplib::Response&, const httplib::ContentReader&) override {}
  void HandleRespond(const httplib::Request&, httplib::Response&, const httplib::ContentReader&) override {}
  void HandleCancel(const httplib::Request&, httplib::Response&, const httplib::ContentReader&) override {}
  void SetAuto(bool) override {}
  bool Auto() const override { return false; }
  json::Json Items() const override { return json::Json::array(); }
  bool Receiving() const override { return listening; }
  std::shared_ptr<FileDrop> Files() override { return std::shared_ptr<FileDrop>(std::shared_ptr<void>(), this); }
  std::shared_ptr<FileDrop> Existing() const override {
    return std::shared_ptr<FileDrop>(std::shared_ptr<void>(), const_cast<ListeningFileDrop*>(this));
  }
  std::atomic<bool> listening{false};
};

// "可用" only where a file can arrive: connected, with the listener bound. A listener still
// bound after a disconnect or a sign-out does not make it so, and the kept text follows.
TEST_F(StatusTest, FileDropAvailableOnlyWhenConnectedAndListening) {
  auto files = std::make_shared<ListeningFileDrop>();
  StatusSources s;
  s.files = files;
  StatusText texts;
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* want;
  };
  const std::vector<Step> steps = {
      {"signed out, nothing listens", [] {}, "不可用"},
      {"signed out, a listener left bound", [&] { files->listening = true; }, "不可用"},
      {"connected and listening", [&] { ASSERT_TRUE(signInLin()); }, "可用"},
      {"connected, the listener reopening", [&] { files->listening = false; }, "不可用"},
      {"connected, listening again", [&] { files->listening = true; }, "可用"},
      {"disconnected", [&] { ASSERT_TRUE(app->Disconnect()); }, "不可用"},
      {"connected again", [&] { ASSERT_TRUE(app->Connect()); }, "可用"},
      {"signed out", [&] { ASSERT_TRUE(app->Logout()); }, "不可用"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    if (HasFatalFailure()) return;
    EXPECT_EQ(PanelStatus(*app, s)["file_drop"], step.want);
    auto kept = json::parse(*texts.text(*app, s));
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["file_drop"], step.want);
  }
}

// "logs" is the program's recent log, oldest first, as the log keeps it; each poll reads it
// afresh, the kept text included.
TEST_F(StatusTest, LogsAreTheRecentLogLines) {
  StatusSources s;
  StatusText texts;
  (void)texts.text(*app, s);
  logLine("status-log first");
  logLine("status-log second");
  for (const json::Json& d : {PanelStatus(*app, s), *json::parse(*texts.text(*app, s))}) {
    const auto& logs = d["logs"];
    ASSERT_TRUE(logs.is_array());
    EXPECT_EQ(logs.get<std::vector<std::string>>(), recentLogLines());
    ASSERT_GE(logs.size(), 2u);
    EXPECT_NE(logs[logs.size() - 2].get<std::string>().find("status-log first"), std::string::npos);
    EXPECT_NE(logs.back().get<std::string>().find("status-log second"), std::string::npos);
  }
  EXPECT_EQ(texts.builds(), 1u) << "new log lines are written into the kept text";
}

// The text the panel serves is the tree's compact dump byte for byte, with names no control plane
// should send: quotes, backslashes, control characters, markup, characters beyond the BMP and
// invalid UTF-8 (replaced by U+FFFD, as the tree's dump always did).
TEST_F(StatusTest, ServedTextIsTheTreesCompactDump) {
  ASSERT_TRUE(signInLin());
  // The NUL is appended as a char because a plain literal would end there. "plain" stands in the
  // list twice, so two devices share a name.
  const std::vector<std::string> odd = {
      "plain",           "quote\"d",          "back\\slash\\",    std::string("ctl\x01\x1f\t\n\r\b\f\x7f") + '\0' + "end",
      "emoji 😀 𝄞",      "</script><b>x</b>", "bad \xff\xfe end",  "cut \xe4\xb8",
      "overlong \xc0\xaf", "surrogate \xed\xa0\x80", "too big \xf4\x90\x80\x80", "literal \xef\xbf\xbd",
      "",                "设备\u3000名",          "plain"};
  std::vector<types::Peer> peers;
  for (std::size_t i = 0; i < odd.size(); ++i) {
    types::Peer p;
    p.ID = "id-" + std::to_string(i) + odd[i];
    p.Name = odd[i];
    p.VirtualIP = "100.64.0." + std::to_string(i + 2);
    p.Account = odd[(i + 1) % odd.size()];
    p.DisplayName = i % 2 ? odd[i] : "";
    p.Endpoints = {i % 3 ? "203.0.113.7:51820" : odd[i]};
    p.LastSeenAt = i % 4 == 0 ? kZeroTime : clock.now() - std::chrono::minutes(i * 7);
    p.ExitNode = i % 3 == 0;
    if (i % 2) p.Routes = {"10.0." + std::to_string(i) + ".0/24", odd[i]};
    peers.push_back(std::move(p));
  }
  app::AppTestPeer::setPeers(*app, peers);
  AppTestPeer::fail(*app, "出错了 \"\xff\"\n");
  json::Json items = json::Json::array();
  // The transfer list brings its own hard cases: a cut UTF-8 sequence in the name and a negative
  // number.
  items.push_back(json::Json{{"id", "t1"}, {"name", "a\"b\xc3.txt"}, {"done", 5}, {"total", -1}});

  for (const bool withFiles : {false, true}) {
    StatusSources s;
    s.controlURL = "https://control.test/\"q\"";
    // The largest unsigned value fits neither a signed 64-bit integer nor a double exactly, so a
    // detour through either would show.
    s.counters = [] { return TrafficCounters{UINT64_MAX, 0}; };
    if (withFiles) s.files = std::make_shared<ListedFileDrop>(items);
    const json::Json tree = PanelStatus(*app, s);
    const std::string text = PanelStatusText(*app, s);
    // Tree and text come from two separate calls, so the App and the sources must stay unchanged
    // between them.
    ASSERT_EQ(text, json::dumpCompact(tree));

    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->size(), 31u);
    EXPECT_EQ((*parsed)["rx_bytes"].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_EQ((*parsed)["transfers"].is_null(), !withFiles);
    ASSERT_EQ((*parsed)["devices"].size(), odd.size() + 1);
    ASSERT_EQ((*parsed)["peers"].size(), odd.size());
    std::set<std::string> names;
    for (const auto& d : (*parsed)["devices"]) names.insert(d["name"].get<std::string>());
    EXPECT_TRUE(names.contains("quote\"d"));
    EXPECT_TRUE(names.contains(odd[3]));  // control characters and the NUL come back as they were
    EXPECT_TRUE(names.contains("emoji 😀 𝄞"));
    // Each of the two bad bytes gets a replacement character of its own, while the valid U+FFFD in
    // the next name passes through unchanged.
    EXPECT_TRUE(names.contains("bad \uFFFD\uFFFD end"));
    EXPECT_TRUE(names.contains("literal \uFFFD"));
  }
}

// The kept text is what a fresh build gives at the same moment, byte for byte, through every kind
// of change: the controller's records (rebuilt) and what moves on its own (written into the
// kept text): counters, the file drop, the peers' ages. A peer crossing the online limit moves
// rows, so it rebuilds; so does the clock going back over it.
TEST_F(StatusTest, KeptTextIsAFreshBuildThroughEveryChange) {
  const std::string desk = addLinPeer("desk");
  addLinPeer("nas");
  const std::string old = addLinPeer("old");
  cp.updatePeer(old, [&](types::Peer& p) { p.LastSeenAt = clock.now() - std::chrono::hours(3); });
  cp.updatePeer(desk, [&](types::Peer& p) { p.Routes = {"10.9.0.0/16"}; });
  auto files = std::make_shared<ListedFileDrop>(json::Json::array());
  std::uint64_t rx = 9, tx = 0;
  StatusSources s;
  s.controlURL = "https://control.test";
  s.counters = [&] { return TrafficCounters{rx, tx}; };
  StatusText texts;

  struct Step {
    const char* what;
    std::function<void()> change;
    bool rebuilds;
  };
  const std::vector<Step> steps = {
      {"signed out", [] {}, true},
      {"nothing", [] {}, false},
      {"sign-in", [&] { ASSERT_TRUE(signInLin()); }, true},
      {"nothing after sign-in", [] {}, false},
      {"counters gain digits", [&] { rx = 10, tx = 123456; }, false},
      {"counters at their largest", [&] { rx = UINT64_MAX, tx = UINT64_MAX; }, false},
      {"counters back to zero", [&] { rx = 0, tx = 0; }, false},
      {"ages move: 刚刚 to seconds", [&] { clock.advance(std::chrono::seconds(25)); }, false},
      {"ages move: seconds to a minute", [&] { clock.advance(std::chrono::seconds(40)); }, false},
      {"the file drop appears", [&] { s.files = files; }, false},
      {"a transfer is listed", [&] { files->setItems(json::Json::array({json::Json{{"id", "t1"}, {"name", "a\"b.txt"}}})); }, false},
      {"automatic receiving off", [&] { files->SetAuto(false); }, false},
      {"peers pass the online limit", [&] { clock.advance(std::chrono::seconds(30)); }, true},
      {"the clock goes back over it", [&] { clock.advance(-std::chrono::seconds(60)); }, true},
      {"an action error", [&] { AppTestPeer::fail(*app, "出错了"); }, true},
      {"a feature saved", [&] { ASSERT_TRUE(app->SetFeatures(true, false, "", {})); }, true},
      {"a peer list with the same peers but new objects", [&] { AppTestPeer::setPeers(*app, app->Peers()); }, true},
      {"a heartbeat that brings nothing new", [&] { ASSERT_TRUE(app->Refresh()); }, false},
      {"a heartbeat with a peer seen again", [&] {
         cp.updatePeer(old, [&](types::Peer& p) { p.LastSeenAt = clock.now(); });
         ASSERT_TRUE(app->Refresh());
       }, true},
      {"disconnect", [&] { ASSERT_TRUE(app->Disconnect()); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::uint64_t before = texts.builds();
    step.change();
    if (HasFatalFailure()) return;
    const std::string fresh = PanelStatusText(*app, s) + "\n";
    const auto kept = texts.text(*app, s);
    ASSERT_EQ(*kept, fresh);
    EXPECT_EQ(texts.builds() - before, step.rebuilds ? 1u : 0u);
    // Asked again with nothing changed, it neither rebuilds nor drifts.
    EXPECT_EQ(*texts.text(*app, s), fresh);
    EXPECT_EQ(texts.builds() - before, step.rebuilds ? 1u : 0u);
  }
}

// The note says whether the computer's own programs find mesh names, or why they do not.
TEST_F(StatusTest, DnsNoteSaysWhetherTheSystemResolverAsks) {
  const std::string partText = "设备名使用「名字.tsaly」。本机查询发到 ";
  struct Case {
    const char* what;
    std::function<void(wg::testing::RecordingRunner&)> setUp;
    std::string wantStart;
    std::string wantHas;
  };
  const std::vector<Case> cases = {
      {"set", [](wg::testing::RecordingRunner&) {}, "系统解析已接管 .tsaly", "其他名字仍走原来的 DNS"},
      {"no resolved",
       [](wg::testing::RecordingRunner& r) { r.refuse("resolvectl", "exec: \"resolvectl\": executable file not found in $PATH"); },
       "本机没有运行 systemd-resolved", "启用它后重新连接即可"},
      {"refused", [](wg::testing::RecordingRunner& r) { r.answer("resolvectl", 1, "Access denied\n"); },
       "系统解析没能接管 .tsaly（resolvectl domain: Access denied）", "网内解析照常运行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto runner = std::make_shared<wg::testing::RecordingRunner>();
    c.setUp(*runner);
    tunnel->setSplitDns(wg::linuxSplitDns(runner));
    app = newApp();
    ASSERT_TRUE(signInLin());
    ASSERT_TRUE(app->SetFeatures(true, false, "", {}));
    auto d = status();
    const std::string addr = d["dns_addr"];
    ASSERT_FALSE(addr.empty());
    const std::string note = d["dns_note"];
    EXPECT_TRUE(note.starts_with(c.wantStart)) << note;
    EXPECT_NE(note.find(c.wantHas), std::string::npos) << note;
    if (std::string(c.what) != "set") {
      EXPECT_NE(note.find(addr), std::string::npos) << note;
    }
    // Disconnected, nothing is set: the note is the plain one again, the responder still runs.
    ASSERT_TRUE(app->Disconnect());
    auto off = status();
    EXPECT_TRUE(off["dns_note"].get<std::string>().starts_with(partText)) << off["dns_note"];
    ASSERT_TRUE(app->Logout());
  }
  // A tunnel that changes nothing on the system keeps the plain note while connected.
  tunnel->setSplitDns(nullptr);
  app = newApp();
  ASSERT_TRUE(signInLin());
  ASSERT_TRUE(app->SetFeatures(true, false, "", {}));
  auto d = status();
  EXPECT_EQ(d["dns_note"], partText + d["dns_addr"].get<std::string>() + "。只解析这一张网里的设备，不会改掉上网用的其他 DNS。");
}

// The ages of the odd peer names are written where the fresh build writes them, and a kept
// text with every kind of peer (never seen, online, gone, cut names) stays the fresh build.
TEST_F(StatusTest, KeptTextHoldsOddNamesAndEveryAge) {
  ASSERT_TRUE(signInLin());
  std::vector<types::Peer> peers;
  const std::vector<std::string> odd = {"quote\"d", "bad \xff end", "seen", "\"seen\":\"x\"", "", "设备"};
  for (std::size_t i = 0; i < 40; ++i) {
    types::Peer p;
    p.ID = "id-" + std::to_string(i);
    p.Name = odd[i % odd.size()] + std::to_string(i / 3);
    p.VirtualIP = "100.64.1." + std::to_string(i + 2);
    p.LastSeenAt = i % 5 == 0 ? kZeroTime : clock.now() - std::chrono::seconds(i * i * 37);
    peers.push_back(std::move(p));
  }
  AppTestPeer::setPeers(*app, peers);
  StatusSources s;
  StatusText texts;
  for (int second = 0; second < 200; second += 7) {
    const auto kept = texts.text(*app, s);
    ASSERT_EQ(*kept, PanelStatusText(*app, s) + "\n") << "at +" << second << " s";
    clock.advance(std::chrono::seconds(7));
  }
  EXPECT_LT(texts.builds(), 29u) << "most polls only move the ages";
}

// An answer's buffer is written again by a later poll once the answer has let it go, and never
// while it is still being sent.
TEST_F(StatusTest, KeptTextReusesBuffersOnlyOnceReleased) {
  ASSERT_TRUE(signInLin());
  StatusSources s;
  StatusText texts;
  auto first = texts.text(*app, s);
  const std::string copy = *first;
  const char* at = first->data();
  auto second = texts.text(*app, s);
  EXPECT_NE(second->data(), at) << "the first answer is still held";
  EXPECT_EQ(*first, copy);
  first.reset();
  auto third = texts.text(*app, s);
  EXPECT_EQ(third->data(), at) << "the released buffer is written again";
  EXPECT_EQ(*third, copy);
}

TEST(SeenText, LocalMonthDayHourMinute) {
  std::tm local{};
  // Building the time from local fields makes the expected text hold in any time zone. The year
  // counts from 1900 and the month from 0, so 2 is March and prints as "03".
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 7;
  local.tm_hour = 9;
  local.tm_min = 5;
  // A negative value lets mktime work out whether daylight saving applies; 0 would shift the hour
  // in zones where it does on that day.
  local.tm_isdst = -1;
  const Time t = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::from_time_t(std::mktime(&local)));
  EXPECT_EQ(seenText(t), "03-07 09:05");
  EXPECT_EQ(seenText(kZeroTime), "");
}

}  // namespace
}  // namespace korvane::ui
