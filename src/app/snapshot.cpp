/*
 * Turns a peer list into sorted display rows, and writes rows and whole snapshots as compact JSON.
 * buildPeerViews ranks each peer with peerRank, sorts by that rank and then derives the presence
 * fields from it, with relTime supplying the age text. Ages are measured against the `now` the
 * caller passes in, not a clock read here, so equal inputs give equal rows. The JSON side writes
 * the stored values as they are: it recomputes neither the age texts nor the online count, so
 * these are as old as the snapshot.
 */
#include "app/snapshot.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/text.h"
#include "app/snapshot_json.h"
#include "types/records_json.h"

namespace korvane::app {
namespace {

// now - past without overflow: timestamps from the control plane can lie centuries apart, so a
// difference beyond the nanosecond range saturates instead of wrapping.
Duration elapsed(Time past, Time now) {
  std::int64_t a = now.time_since_epoch().count();
  std::int64_t b = past.time_since_epoch().count();
  std::int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d)) {
    // Subtraction overflows only when the operands have opposite signs, so comparing them still
    // tells which end to saturate to.
    return a > b ? Duration::max() : Duration::min();
  }
  return Duration(d);
}

}  // namespace

void toJson(json::Json& j, const PeerView& v) { describe(j, v); }

void toJson(json::Json& j, const Snapshot& s) {
  json::put(j, "phase", s.Phase);
  json::put(j, "busy", s.Busy);
  json::putOmitEmpty(j, "busy_text", s.BusyText);
  json::putOmitEmpty(j, "device_name", s.DeviceName);
  json::putOmitEmpty(j, "suggested_name", s.SuggestedName);
  json::putOmitEmpty(j, "username", s.Username);
  json::putOmitEmpty(j, "display_name", s.DisplayName);
  json::putOmitEmpty(j, "virtual_ip", s.VirtualIP);
  json::putOmitEmpty(j, "control_url", s.ControlURL);
  json::put(j, "default_control_url", s.DefaultControlURL);
  json::Json peers = json::Json::array();  // an empty list, never null
  for (const auto& p : s.Peers) peers.push_back(json::encode(p));
  j["peers"] = std::move(peers);
  json::put(j, "online_peers", static_cast<std::int64_t>(s.OnlinePeers));
  json::putOmitEmpty(j, "error", s.Error);
  json::putOmitEmpty(j, "sync_error", s.SyncError);
  json::put(j, "hint", s.Hint);
  json::put(j, "platform", s.Platform);
  json::put(j, "wireguard_installed", s.WireGuardInstalled);
  json::put(j, "mock_tunnel", s.MockTunnel);
  json::put(j, "version", s.Version);
  json::putOmitEmpty(j, "network_name", s.NetworkName);
  json::putOmitEmpty(j, "network_role", s.NetworkRole);
  json::put(j, "network_personal", s.NetworkPersonal);
  json::putOmitEmpty(j, "invite_code", s.InviteCode);
  // Unlike "peers", this key is left out altogether when the list is empty.
  if (!s.Networks.empty()) j["networks"] = types::toJsonList(s.Networks);
}

std::string encodeJson(const Snapshot& s) { return json::dumpCompact(json::encode(s)); }
std::string encodeJson(const PeerView& v) { return json::dumpCompact(json::encode(v)); }

std::string relTime(Time past, Time now) {
  if (isZero(past)) return "";
  Duration d = elapsed(past, now);
  // A `past` ahead of `now`, as with clocks that disagree, counts as no time elapsed.
  if (d < Duration::zero()) d = Duration::zero();
  using namespace std::chrono;
  if (d < seconds(20)) return "刚刚";
  // Casts truncate, so 59.9 s reads as 59 seconds and 119 s as 1 minute. Hours are the largest
  // unit: three days reads as 72 hours.
  if (d < seconds(60)) return std::to_string(duration_cast<seconds>(d).count()) + " 秒前";
  if (d < hours(1)) return std::to_string(duration_cast<minutes>(d).count()) + " 分钟前";
  return std::to_string(duration_cast<hours>(d).count()) + " 小时前";
}

PeerRank peerRank(Time lastSeen, Time now, Duration onlineFor) {
  if (onlineFor <= Duration::zero()) onlineFor = kDefaultOnlineFor;
  if (isZero(lastSeen)) return PeerRank::kNeverSeen;
  // The limit itself still counts as online: with 90 s, a peer seen exactly 90 s ago is kOnline. A
  // future lastSeen gives a negative age and is online too.
  return elapsed(lastSeen, now) > onlineFor ? PeerRank::kGone : PeerRank::kOnline;
}

std::vector<PeerView> buildPeerViews(const std::vector<types::Peer>& peers, Time now, Duration onlineFor,
                                     std::vector<std::size_t>* source) {
  // Online first; among the rest, peers never seen come before those that went away; by name
  // within each. The order is worked out on indices, so the rows are built once, in place.
  std::vector<std::pair<PeerRank, std::size_t>> order;
  order.reserve(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) order.emplace_back(peerRank(peers[i].LastSeenAt, now, onlineFor), i);
  // Relies on the declaration order of PeerRank, so reordering the enum reorders the rows. Peers
  // with equal rank and name keep their input order.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return peers[a.second].Name < peers[b.second].Name;
  });
  if (source) {
    source->clear();
    // Entry k is the index in `peers` behind rows[k]; earlier contents are discarded.
    for (const auto& o : order) source->push_back(o.second);
  }

  std::vector<PeerView> rows(peers.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const types::Peer& p = peers[order[k].second];
    PeerView& v = rows[k];
    v.Name = p.Name;
    v.VirtualIP = p.VirtualIP;
    v.ExitNode = p.ExitNode;

    std::string display(trimSpace(p.DisplayName));
    // Display name "Ann" with account "ann1" gives "Ann（ann1）"; when both are the same, the name
    // appears once.
    if (!display.empty() && !p.Account.empty() && display != p.Account) {
      v.Account = display + "（" + p.Account + "）";
    } else if (!display.empty()) {
      v.Account = display;
    } else {
      v.Account = p.Account;
    }

    v.Routes = join(p.Routes, " ");

    v.Direct = "无直连地址";
    // Only the first endpoint is looked at; if it is empty, the no-address text stays.
    if (!p.Endpoints.empty() && !p.Endpoints.front().empty()) {
      v.Endpoint = p.Endpoints.front();
      v.Direct = "直连 " + v.Endpoint;
    }

    switch (order[k].first) {
      // Seen stays empty here, so the row's JSON has no "seen" key.
      case PeerRank::kNeverSeen:
        v.Presence = "unknown";
        v.Status = "已加入";
        break;
      case PeerRank::kGone:
        v.Presence = "offline";
        v.Status = "离线";
        v.Seen = relTime(p.LastSeenAt, now);
        break;
      case PeerRank::kOnline:
        v.Presence = "online";
        v.Status = "在线";
        v.Online = true;
        v.Seen = relTime(p.LastSeenAt, now);
        break;
    }
  }
  return rows;
}

}  // namespace korvane::app
