// The "set" text that configures the engine from an InterfaceConfig - whole for a new engine,
// or only what changed since an earlier one - and the traffic sums read from its "get" text
// (the WireGuard cross-platform configuration protocol). Pure functions except for the name
// lookup of endpoints given by host name; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "types/records.h"
#include "wg/config.h"

namespace korvane::wg {

// A system-resolver lookup: addresses as text, IPv4 first.
using ResolveFunc = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The 64 lower-case hex digits of a standard base64 key of 32 bytes (white space around it is
// trimmed). Errors: the decoder's, or "key must be 32 bytes, got <n>".
Result<std::string> keyToHex(std::string_view key);

// The peer's first endpoint with white space trimmed, or "" when it has none.
std::string firstEndpoint(const types::Peer& peer);

// An endpoint the engine takes: an address literal in canonical form with its port unchanged
// ("[::ffff:198.51.100.7]:51820" gives "198.51.100.7:51820"), a host name resolved (IPv4
// preferred), or "" when the text does not split into host and port or the name does not
// resolve. `resolve` absent: the system resolver.
std::string endpointForUAPI(std::string_view text, const ResolveFunc& resolve = {});

// At most this many of a peer's registered endpoints are tried: the list comes from another
// device, and each entry costs an initiation every time the peer is sought.
inline constexpr std::size_t kMaxCandidates = 8;

// One peer as the engine is given it: hex key, allowed ranges in the order written, endpoint
// as resolved ("" for none) and keepalive interval in seconds. `candidates` are the peer's
// registered endpoints the engine can take, resolved, in the peer's order and without repeats;
// the endpoint given to the engine is the first of them.
struct PeerSetting {
  std::string publicKeyHex;
  std::vector<std::string> allowedIPs;
  std::string endpoint;
  int keepalive = 0;
  std::vector<std::string> candidates;
  bool operator==(const PeerSetting&) const = default;
};

// Keys older than this are refused by both sides, so a handshake within it means a session that
// still carries traffic.
inline constexpr std::chrono::seconds kSessionLifetime{180};

// What a running engine holds of one peer, from its get text.
struct LivePeer {
  std::string endpoint;          // canonical, "" when it has none
  Time lastHandshake = kZeroTime;  // wall time; zero when none was ever made
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  bool operator==(const LivePeer&) const = default;
};

// The peers of a get text by hex key. Unreadable values read as none.
std::map<std::string, LivePeer> livePeers(std::string_view text);

// Whether the engine's endpoint for a peer must stay as it is: a running session reached it
// there, by roaming perhaps, and a registered endpoint is only a candidate, not an order to move.
bool keepsEndpoint(const LivePeer& live, Time now);

// What the engine is asked to hold for one InterfaceConfig, with keys checked and names
// resolved once, so that a whole text and a difference are written from the same answers.
struct EngineSettings {
  std::string privateKeyHex;
  int listenPort = 0;
  // In the configuration's order; a key given twice appears twice, as it does in the text.
  std::vector<PeerSetting> peers;
  bool operator==(const EngineSettings&) const = default;
};

// The engine's view of one peer. nullopt for a peer without a key or address (it is left out
// of the engine). Errors: "peer <name> public key: <cause>".
Result<std::optional<PeerSetting>> peerSetting(const types::Peer& peer, const std::vector<std::string>& subnets,
                                               bool exit, const ResolveFunc& resolve = {});

// Errors: "private key: <cause>" and those of peerSetting.
Result<EngineSettings> engineSettings(const InterfaceConfig& cfg, const ResolveFunc& resolve = {});

// Appends one peer's lines, its allowed ranges replacing whatever the engine held for it.
// A peer without a key or address is left out (nothing written). Errors: as peerSetting.
Status writePeerUAPI(std::string& out, const types::Peer& peer, const std::vector<std::string>& subnets,
                     bool exit, const ResolveFunc& resolve = {});

// The whole set text, replacing every peer: what a fresh engine is given.
std::string fullUAPI(const EngineSettings& settings);

// The set text that takes an engine holding `applied` to `wanted`, and touches nothing else:
// peers that left are removed, new ones added, and a changed peer gets only the lines that
// changed (its whole allowed set when that set changed), so an unchanged peer keeps its
// session and counters. "" when nothing changed. An endpoint that is gone from `wanted` is
// not written: the protocol cannot clear one, and the engine keeps the last it knew. A changed
// endpoint of a peer for which `keep` says true is not written either (asked only for those).
using KeepEndpointFunc = std::function<bool(const PeerSetting& wanted)>;
std::string diffUAPI(const EngineSettings& applied, const EngineSettings& wanted, const KeepEndpointFunc& keep = {});

// What a difference does to the peers, for the log.
struct DiffCounts {
  int added = 0;
  int removed = 0;
  int updated = 0;
  int endpointsKept = 0;
  bool operator==(const DiffCounts&) const = default;
};
// diffUAPI that also counts; `counts` may be null.
std::string diffUAPI(const EngineSettings& applied, const EngineSettings& wanted, const KeepEndpointFunc& keep,
                     DiffCounts* counts);

// What an engine holds after the whole text of `settings`: one entry per key, in order of first
// appearance; a later section for a key replaces its ranges, and its endpoint (with the
// candidates it came from) unless it names none; a range given to a second peer moves to it.
std::vector<PeerSetting> heldPeers(const EngineSettings& settings);

// engineSettings written by fullUAPI. On an error no text is returned.
Result<std::string> buildUAPI(const InterfaceConfig& cfg, const ResolveFunc& resolve = {});

struct Traffic {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  bool operator==(const Traffic&) const = default;
};

// The rx_bytes and tx_bytes lines of a get text, summed over all peers; an unreadable value
// adds nothing.
Traffic sumTraffic(std::string_view text);

}  // namespace korvane::wg
