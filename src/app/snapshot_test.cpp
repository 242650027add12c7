/*
 * Checks the relative-time texts, the peer rows and the JSON form of a snapshot. Times are given
 * as offsets from the fixed instant kNow and passed in, so no result depends on the real clock.
 * Row tests build peers with the peer helper and rely on the sort order when they index the
 * result. JSON tests compare key lists in order, because both the order and the omission of empty
 * fields are part of the format.
 */
#include "app/snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"

namespace korvane::app {
namespace {

using namespace std::chrono_literals;

const Time kNow = Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15).time_since_epoch()) + 9h;

TEST(RelTime, Table) {
  struct Case {
    Duration ago;
    const char* want;
  };
  // Values sit on both sides of each limit: 19.9 s and 20 s, 59.999 s and 60 s, just under an hour
  // and one hour. The last rows show that no unit above hours is used, 400 days being 9600 hours.
  const Case cases[] = {
      {0ns, "刚刚"},
      {19900ms, "刚刚"},
      {-5min, "刚刚"},  // a clock ahead of ours
      {20s, "20 秒前"},
      {59999ms, "59 秒前"},
      {60s, "1 分钟前"},
      {59min + 59s, "59 分钟前"},
      {1h, "1 小时前"},
      {1h + 59min, "1 小时前"},
      {72h, "72 小时前"},
      {24h * 400, "9600 小时前"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relTime(kNow - c.ago, kNow), c.want) << c.ago.count();
  }
  // The zero time means "never seen", so it gives no text, however long ago it would be.
  EXPECT_EQ(relTime(kZeroTime, kNow), "");
}

TEST(RelTime, FarApartTimesDoNotOverflow) {
  Time veryOld = Time::min() + 1ns;  // not the zero time, but centuries before now
  // The true distance does not fit the duration type and is cut to its maximum, which still reads
  // as hours. A wrapped difference would be negative and read as "刚刚".
  std::string got = relTime(veryOld, Time::max());
  EXPECT_TRUE(got.ends_with(" 小时前")) << got;
  // With the arguments swapped the difference is cut to the minimum, then raised to zero as for
  // any future time.
  EXPECT_EQ(relTime(Time::max(), veryOld), "刚刚");
}

// Makes a peer with no endpoints, routes, account or display name, so each test sets only the
// fields it is about.
types::Peer peer(std::string name, Time seen) {
  types::Peer p;
  // The ID is built before name is moved from on the next line.
  p.ID = "id-" + name;
  p.Name = std::move(name);
  p.VirtualIP = "100.64.0.9";
  p.LastSeenAt = seen;
  return p;
}

TEST(BuildPeerViews, PresenceBoundaryIsInclusive) {
  // One nanosecond separates the two peers: exactly 90 s is still online, anything more is
  // offline. Both texts read one minute, so the age shown does not reveal which side of the limit
  // a peer is on.
  auto rows = buildPeerViews({peer("edge", kNow - 90s), peer("past", kNow - 90s - 1ns)}, kNow, 90s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "edge");
  EXPECT_TRUE(rows[0].Online);
  EXPECT_EQ(rows[0].Presence, "online");
  EXPECT_EQ(rows[0].Status, "在线");
  EXPECT_EQ(rows[0].Seen, "1 分钟前");
  EXPECT_EQ(rows[1].Name, "past");
  EXPECT_FALSE(rows[1].Online);
  EXPECT_EQ(rows[1].Presence, "offline");
  EXPECT_EQ(rows[1].Status, "离线");
  EXPECT_EQ(rows[1].Seen, "1 分钟前");
}

TEST(BuildPeerViews, NonPositiveWindowMeansNinetySeconds) {
  // Ages of 90 s and 91 s lie on either side of the default window, so both expectations hold only
  // if zero and negative windows are replaced by 90 s.
  for (Duration window : {Duration::zero(), Duration(-3s)}) {
    auto rows = buildPeerViews({peer("a", kNow - 90s), peer("b", kNow - 91s)}, kNow, window);
    EXPECT_TRUE(rows[0].Online);
    EXPECT_FALSE(rows[1].Online);
  }
  // A positive window is used as given: 20 s is offline under 10 s, though it would be online
  // under the default.
  auto custom = buildPeerViews({peer("a", kNow - 20s)}, kNow, 10s);
  EXPECT_FALSE(custom[0].Online);
}

TEST(BuildPeerViews, NeverSeenPeer) {
  auto rows = buildPeerViews({peer("new", kZeroTime)}, kNow, 90s);
  EXPECT_EQ(rows[0].Presence, "unknown");
  EXPECT_EQ(rows[0].Status, "已加入");
  EXPECT_FALSE(rows[0].Online);
  EXPECT_EQ(rows[0].Seen, "");
}

TEST(BuildPeerViews, SortsOnlineThenUnknownThenOfflineEachByName) {
  // The input mixes the three groups and puts names out of order within them, so neither input
  // order nor a sort by name alone would give the expected list.
  std::vector<types::Peer> in = {
      peer("zeta-off", kNow - 1h), peer("beta-new", kZeroTime), peer("omega-on", kNow - 5s),
      peer("alpha-off", kNow - 2h), peer("alpha-new", kZeroTime), peer("Alpha-on", kNow - 1s),
      peer("b-on", kNow),
  };
  std::vector<std::string> names;
  for (const auto& r : buildPeerViews(in, kNow, 90s)) names.push_back(r.Name);
  // Byte order: upper case sorts before lower case.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha-on", "b-on", "omega-on", "alpha-new", "beta-new",
                                             "alpha-off", "zeta-off"}));
}

TEST(BuildPeerViews, OwnerLabel) {
  struct Case {
    const char* display;
    const char* account;
    const char* want;
  };
  // The display name is trimmed before it is compared with the account, ideographic space
  // included. A blank display name leaves the account alone, a missing account leaves the name
  // without brackets, and with neither the label is empty.
  const Case cases[] = {
      {"Lin", "lin01", "Lin（lin01）"},
      {"  Lin\u3000", "lin01", "Lin（lin01）"},
      {"lin01", "lin01", "lin01"},
      {" lin01 ", "lin01", "lin01"},
      {"   ", "lin01", "lin01"},
      {"", "lin01", "lin01"},
      {"Lin", "", "Lin"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    types::Peer p = peer("x", kZeroTime);
    p.DisplayName = c.display;
    p.Account = c.account;
    EXPECT_EQ(buildPeerViews({p}, kNow, 90s)[0].Account, c.want) << "[" << c.display << "][" << c.account << "]";
  }
}

TEST(BuildPeerViews, DirectRoutesAndExitNode) {
  types::Peer p = peer("x", kZeroTime);
  p.Endpoints = {"203.0.113.7:51820", "10.0.0.2:51820"};
  p.Routes = {"10.1.0.0/16", "192.168.5.0/24"};
  p.ExitNode = true;
  types::Peer none = peer("y", kZeroTime);
  types::Peer blankFirst = peer("z", kZeroTime);
  blankFirst.Endpoints = {"", "10.0.0.3:51820"};

  // None of the three has been seen, so they share a rank and sort as x, y, z; the row numbers
  // below follow from that.
  auto rows = buildPeerViews({p, none, blankFirst}, kNow, 90s);
  EXPECT_EQ(rows[0].Endpoint, "203.0.113.7:51820");
  EXPECT_EQ(rows[0].Direct, "直连 203.0.113.7:51820");
  EXPECT_EQ(rows[0].Routes, "10.1.0.0/16 192.168.5.0/24");
  EXPECT_TRUE(rows[0].ExitNode);
  // Having no endpoints and having a blank first one look the same in the row, even though z has a
  // usable second entry.
  for (int i : {1, 2}) {
    EXPECT_EQ(rows[i].Endpoint, "");
    EXPECT_EQ(rows[i].Direct, "无直连地址");
    EXPECT_EQ(rows[i].Routes, "");
  }
}

// Reads the top-level keys back from the encoded text, so the comparison covers the order actually
// written and not the order of the struct's fields.
std::vector<std::string> keys(const std::string& text) {
  auto j = json::parse(text);
  EXPECT_TRUE(j.has_value());
  std::vector<std::string> out;
  for (auto it = j->begin(); it != j->end(); ++it) out.push_back(it.key());
  return out;
}

TEST(SnapshotJson, EmptySnapshotKeepsTheAlwaysWrittenKeysInOrder) {
  Snapshot s;
  s.Phase = "setup";
  // Empty strings such as "hint" and false flags still appear here; of the unset fields only those
  // written as optional are missing.
  EXPECT_EQ(keys(encodeJson(s)),
            (std::vector<std::string>{"phase", "busy", "default_control_url", "peers", "online_peers", "hint",
                                      "platform", "wireguard_installed", "mock_tunnel", "version",
                                      "network_personal"}));
  // An empty peer list has to arrive as an array of size zero, so a reader can loop over it
  // without a null check.
  auto j = json::parse(encodeJson(s)).value();
  EXPECT_TRUE(j["peers"].is_array());
  EXPECT_EQ(j["peers"].size(), 0u);
  EXPECT_EQ(j["online_peers"], 0);
}

TEST(SnapshotJson, FullSnapshotHasEveryKeyInOrder) {
  Snapshot s;
  s.Phase = "connected";
  s.Busy = true;
  s.BusyText = "b";
  s.DeviceName = "d";
  s.SuggestedName = "s";
  s.Username = "u";
  s.DisplayName = "dn";
  s.VirtualIP = "100.64.0.2";
  s.ControlURL = "http://c";
  s.DefaultControlURL = "https://d";
  // The row comes from buildPeerViews, but OnlinePeers is set by hand, as encoding does not derive
  // it.
  s.Peers = buildPeerViews({peer("p", kNow)}, kNow, 90s);
  s.OnlinePeers = 1;
  s.Error = "e";
  s.SyncError = "se";
  s.Hint = kHint;
  s.Platform = "linux";
  s.WireGuardInstalled = true;
  // MockTunnel is left false on purpose of the list below: its key is expected all the same.
  s.Version = kVersion;
  s.NetworkName = "n";
  s.NetworkRole = "owner";
  s.NetworkPersonal = true;
  s.InviteCode = "ic";
  s.Networks = {types::NetworkInfo{"n1", "home", "owner", false, true}};
  EXPECT_EQ(keys(encodeJson(s)),
            (std::vector<std::string>{"phase", "busy", "busy_text", "device_name", "suggested_name", "username",
                                      "display_name", "virtual_ip", "control_url", "default_control_url", "peers",
                                      "online_peers", "error", "sync_error", "hint", "platform",
                                      "wireguard_installed", "mock_tunnel", "version", "network_name",
                                      "network_role", "network_personal", "invite_code", "networks"}));
  auto j = json::parse(encodeJson(s)).value();
  EXPECT_EQ(j["networks"][0].dump(), R"({"id":"n1","name":"home","role":"owner","personal":false,"current":true})");
}

TEST(PeerViewJson, KeysAndOmissions) {
  PeerView v;
  v.Name = "n";
  v.VirtualIP = "100.64.0.3";
  v.Presence = "unknown";
  v.Status = "已加入";
  v.Direct = "无直连地址";
  // Comparing the whole text shows which false values stay: "online" is written as false, while
  // "exit_node" is left out until it is true.
  EXPECT_EQ(encodeJson(v),
            R"({"name":"n","virtual_ip":"100.64.0.3","online":false,"presence":"unknown","status":"已加入","direct":"无直连地址"})");
  v.Online = true;
  v.Seen = "刚刚";
  v.Endpoint = "1.2.3.4:5";
  v.Account = "a";
  v.ExitNode = true;
  v.Routes = "10.0.0.0/8";
  // With each optional field filled in, its key appears at its fixed place between the others and
  // not at the end.
  EXPECT_EQ(keys(encodeJson(v)), (std::vector<std::string>{"name", "virtual_ip", "online", "presence", "status",
                                                           "seen", "endpoint", "direct", "account", "exit_node",
                                                           "routes"}));
}

}  // namespace
}  // namespace korvane::app
