// The read-only picture of the connection controller handed to the user interface: the
// snapshot, its per-peer rows with their online judgement and relative-time texts, and its JSON.
// Plain values and pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "types/records.h"

namespace korvane::app {

// Connection phases.
inline constexpr const char* kPhaseSetup = "setup";
inline constexpr const char* kPhaseConnecting = "connecting";
inline constexpr const char* kPhaseConnected = "connected";
inline constexpr const char* kPhaseDisconnecting = "disconnecting";
inline constexpr const char* kPhaseDisconnected = "disconnected";

inline constexpr const char* kVersion = "0.7.0";
inline constexpr const char* kHint =
    "默认进入自己的网络。把邀请码发给其他账号，对方登录时填上，就能互相访问 100.64 地址。";

// How recently a peer must have been seen to count as online, when nobody says otherwise.
inline constexpr Duration kDefaultOnlineFor = std::chrono::seconds(90);

struct PeerView {
  std::string Name;
  std::string VirtualIP;
  bool Online = false;
  std::string Presence;  // "online", "offline" or "unknown"
  std::string Status;    // "在线", "离线" or "已加入"
  std::string Seen;
  std::string Endpoint;
  std::string Direct;
  std::string Account;
  bool ExitNode = false;
  std::string Routes;

  bool operator==(const PeerView&) const = default;
};

struct Snapshot {
  std::string Phase;
  bool Busy = false;
  std::string BusyText;
  std::string DeviceName;
  std::string SuggestedName;
  std::string Username;
  std::string DisplayName;
  std::string VirtualIP;
  std::string ControlURL;
  std::string DefaultControlURL;
  std::vector<PeerView> Peers;
  int OnlinePeers = 0;
  std::string Error;
  std::string SyncError;
  std::string Hint;
  std::string Platform;
  bool WireGuardInstalled = false;
  bool MockTunnel = false;
  std::string Version;
  std::string NetworkName;
  std::string NetworkRole;
  bool NetworkPersonal = false;
  std::string InviteCode;
  std::vector<types::NetworkInfo> Networks;

  bool operator==(const Snapshot&) const = default;
};

// Compact JSON text with the snapshot's key order and leave-out-when-empty rules.
std::string encodeJson(const Snapshot& s);
std::string encodeJson(const PeerView& v);

// The short Chinese text for how long ago `past` was: "刚刚", "N 秒前", "N 分钟前", "N 小时前";
// empty for the zero time. A time in the future reads as "刚刚".
std::string relTime(Time past, Time now);

// Where a peer's row goes at `now`, in the rows' order: seen within `onlineFor`, never seen, seen
// longer ago. A zero or negative `onlineFor` means the default 90 seconds.
enum class PeerRank : unsigned char { kOnline, kNeverSeen, kGone };
PeerRank peerRank(Time lastSeen, Time now, Duration onlineFor);

// One row per peer, sorted: online peers by name, then never-seen peers by name, then offline
// peers by name. A zero or negative `onlineFor` means the default 90 seconds. `source`, when
// given, receives the index in `peers` that each row was made from.
std::vector<PeerView> buildPeerViews(const std::vector<types::Peer>& peers, Time now, Duration onlineFor,
                                     std::vector<std::size_t>* source = nullptr);

}  // namespace korvane::app
