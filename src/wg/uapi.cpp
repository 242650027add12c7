/*
 * Translates between the tunnel plan and the line-based key=value text of WireGuard's userspace
 * configuration protocol. Going out, an InterfaceConfig becomes EngineSettings through
 * engineSettings and peerSetting, and those are written whole by fullUAPI or as the changes from
 * the applied settings by diffUAPI. Before comparing, diffUAPI passes both sides through
 * heldPeers, which works out what the engine really holds once repeated keys and ranges have
 * displaced one another. Coming back, the engine's status text is read into live peers or traffic
 * totals, and a peer's last handshake decides whether its current endpoint is worth keeping. The
 * functions share no mutable state.
 */
#include "wg/uapi.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "base/encoding.h"
#include "base/text.h"
#include "client/endpoint.h"
#include "platform/net.h"
#include "wg/ip_text.h"

namespace korvane::wg {
namespace {

// Values come from the control plane; a line break in one would add lines of its own choosing
// to the set text (another peer's allowed range, a new endpoint).
bool breaksLine(std::string_view v) { return v.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos; }

// In seconds; written for each configured peer, so that NAT mappings on the way stay open while
// the tunnel is idle.
constexpr int kPersistentKeepalive = 25;

}  // namespace

// Configuration files carry keys in base64 while the engine's text takes hex: 32 bytes are 44
// characters in the first and 64 in the second. White space around the key is ignored.
Result<std::string> keyToHex(std::string_view key) {
  auto bytes = base64Decode(trimSpace(key));
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != 32) return err("key must be 32 bytes, got " + std::to_string(bytes->size()));
  return hexEncode(*bytes);
}

// The text as registered, trimmed but neither parsed nor resolved; empty when the peer has no
// endpoints.
std::string firstEndpoint(const types::Peer& peer) {
  if (peer.Endpoints.empty()) return {};
  return std::string(trimSpace(peer.Endpoints.front()));
}

// Gives an address and port the engine can take, or an empty string when the text cannot be used.
// A literal address needs no lookup; an IPv6 one is put in brackets so that its colons stay apart
// from the port's.
std::string endpointForUAPI(std::string_view text, const ResolveFunc& resolve) {
  if (text.empty() || breaksLine(text)) return {};
  std::string host, port;
  if (!client::splitHostPort(text, host, port)) return {};
  if (auto ip = canonicalIP(host)) {
    if (ip->find(':') == std::string::npos) return *ip + ":" + port;
    return "[" + *ip + "]:" + port;
  }
  // A host name: the port must be a number the resolver's UDP reading would take.
  std::uint32_t portNumber = 0;
  // from_chars stops at the first character that is not a digit, so "53x" would read as 53;
  // comparing `end` with the end of the text refuses it.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || portNumber > 65535) return {};
  auto found = resolve ? resolve(host) : platform::lookupHost(host);
  if (!found || found->empty()) return {};
  // Only the resolver's first answer is used, and the port is printed from its number, so "0053"
  // becomes "53".
  return client::joinHostPort(found->front(), std::to_string(portNumber));
}

// Three outcomes: an error, which stops the whole configuration; an empty optional, for a peer to
// be left out; or the finished setting. An endpoint that cannot be used is no error and is merely
// dropped.
Result<std::optional<PeerSetting>> peerSetting(const types::Peer& peer, const std::vector<std::string>& subnets,
                                               bool exit, const ResolveFunc& resolve) {
  // Checked before the key is decoded, so a peer that has no address yet is skipped even if its
  // key is malformed.
  if (trimSpace(peer.PublicKey).empty() || trimSpace(peer.VirtualIP).empty()) return std::nullopt;
  auto hex = keyToHex(peer.PublicKey);
  if (!hex) return errWrap(hex.error(), "peer " + peer.Name + " public key: ");
  if (breaksLine(peer.VirtualIP)) return err("peer " + peer.Name + " address: line break in value");
  for (const auto& s : subnets) {
    if (breaksLine(s)) return err("peer " + peer.Name + " route: line break in value");
  }
  PeerSetting p;
  p.publicKeyHex = std::move(*hex);
  p.allowedIPs.push_back(peer.VirtualIP + "/32");
  for (const auto& s : subnets) {
    if (!trimSpace(s).empty()) p.allowedIPs.push_back(s);
  }
  if (exit) p.allowedIPs.push_back("0.0.0.0/0");
  for (const auto& registered : peer.Endpoints) {
    // The limit counts kept candidates, so unusable and repeated endpoints take no place. Stopping
    // before the next call also avoids a needless host lookup.
    if (p.candidates.size() >= kMaxCandidates) break;
    std::string e = endpointForUAPI(trimSpace(registered), resolve);
    if (!e.empty() && std::find(p.candidates.begin(), p.candidates.end(), e) == p.candidates.end()) {
      p.candidates.push_back(std::move(e));
    }
  }
  // The first usable endpoint is the one to start with. When there is none the field stays empty,
  // and no endpoint line is written.
  if (!p.candidates.empty()) p.endpoint = p.candidates.front();
  p.keepalive = kPersistentKeepalive;
  return p;
}

// A single peer with a bad key or a line break fails the whole result, so no partial settings come
// out; peers that peerSetting skips are left out.
Result<EngineSettings> engineSettings(const InterfaceConfig& cfg, const ResolveFunc& resolve) {
  auto priv = keyToHex(cfg.PrivateKey);
  if (!priv) return errWrap(priv.error(), "private key: ");
  EngineSettings e;
  e.privateKeyHex = std::move(*priv);
  e.listenPort = cfg.ListenPort < 1 ? kDefaultListenPort : cfg.ListenPort;
  // A named empty list lets both branches of the conditional below be references, so the subnets
  // are not copied.
  static const std::vector<std::string> kNone;
  for (const auto& peer : cfg.Peers) {
    auto subnets = cfg.PeerCIDRs.find(peer.ID);
    // Without the test for an empty ExitPeer, a peer with an empty ID would count as the exit node
    // when none is chosen.
    auto p = peerSetting(peer, subnets == cfg.PeerCIDRs.end() ? kNone : subnets->second,
                         !cfg.ExitPeer.empty() && peer.ID == cfg.ExitPeer, resolve);
    if (!p) return std::unexpected(p.error());
    if (*p) e.peers.push_back(std::move(**p));
  }
  return e;
}

namespace {

// The replace line drops the ranges the peer had, so the list becomes the exact set instead of
// being added to the old one. An empty list leaves the peer with no ranges.
void writeAllowed(std::string& out, const std::vector<std::string>& allowed) {
  out += "replace_allowed_ips=true\n";
  for (const auto& a : allowed) out += "allowed_ip=" + a + "\n";
}

// public_key has to come first: it selects the peer that the lines after it apply to.
void writeWholePeer(std::string& out, const PeerSetting& p) {
  out += "public_key=" + p.publicKeyHex + "\n";
  writeAllowed(out, p.allowedIPs);
  if (!p.endpoint.empty()) out += "endpoint=" + p.endpoint + "\n";
  out += "persistent_keepalive_interval=" + std::to_string(p.keepalive) + "\n";
}

// One range however it is written, so that "10.1.2.3/8" and "10.0.0.0/8" are the same one
// to the engine.
std::string rangeKey(const std::string& text) {
  auto c = parseCIDR(trimSpace(text));
  // Text that does not parse is its own key, so it matches only the identical text.
  return c ? c->network() : text;
}

}  // namespace

// Appends to `out` only on success; an error or a skipped peer leaves it as it was.
Status writePeerUAPI(std::string& out, const types::Peer& peer, const std::vector<std::string>& subnets,
                     bool exit, const ResolveFunc& resolve) {
  auto p = peerSetting(peer, subnets, exit, resolve);
  if (!p) return std::unexpected(p.error());
  if (*p) writeWholePeer(out, **p);
  return {};
}

std::vector<PeerSetting> heldPeers(const EngineSettings& e) {
  std::vector<PeerSetting> held;
  std::unordered_map<std::string, std::size_t> byKey;
  std::unordered_map<std::string, std::size_t> owner;  // range key -> index into held
  for (const auto& p : e.peers) {
    // A key seen again reuses its first entry, so each key appears once, in the order of first
    // appearance.
    auto [at, fresh] = byKey.try_emplace(p.publicKeyHex, held.size());
    const std::size_t i = at->second;
    if (fresh) held.push_back(PeerSetting{p.publicKeyHex, {}, {}, 0, {}});
    // Mirrors replace_allowed_ips: a repeated key gives up its earlier ranges before taking the
    // new ones. Ownership is released first, since the loop reads the list that is then cleared.
    for (const auto& a : held[i].allowedIPs) owner.erase(rangeKey(a));
    held[i].allowedIPs.clear();
    for (const auto& a : p.allowedIPs) {
      const std::string k = rangeKey(a);
      auto [o, free] = owner.try_emplace(k, i);
      if (!free) {
        if (o->second == i) continue;  // listed twice for this peer
        std::erase_if(held[o->second].allowedIPs, [&](const std::string& x) { return rangeKey(x) == k; });
        o->second = i;
      }
      held[i].allowedIPs.push_back(a);
    }
    // A later entry without an endpoint does not erase an earlier one, just as writeWholePeer
    // would write no line for it.
    if (!p.endpoint.empty()) {
      held[i].endpoint = p.endpoint;
      held[i].candidates = p.candidates;
    }
    held[i].keepalive = p.keepalive;
  }
  return held;
}

// The device's own lines precede the first public_key, after which lines belong to a peer.
// replace_peers drops the peers that are not listed again.
std::string fullUAPI(const EngineSettings& settings) {
  std::string out = "private_key=" + settings.privateKeyHex + "\n";
  out += "listen_port=" + std::to_string(settings.listenPort) + "\n";
  out += "replace_peers=true\n";
  for (const auto& p : settings.peers) writeWholePeer(out, p);
  return out;
}

std::string diffUAPI(const EngineSettings& applied, const EngineSettings& wanted, const KeepEndpointFunc& keep) {
  return diffUAPI(applied, wanted, keep, nullptr);
}

// Gives an empty string when nothing needs to change. `applied` must be what the engine was last
// given, since unchanged values are not written again.
std::string diffUAPI(const EngineSettings& applied, const EngineSettings& wanted, const KeepEndpointFunc& keep,
                     DiffCounts* counts) {
  DiffCounts n;
  std::string out;
  if (applied.privateKeyHex != wanted.privateKeyHex) out += "private_key=" + wanted.privateKeyHex + "\n";
  if (applied.listenPort != wanted.listenPort) out += "listen_port=" + std::to_string(wanted.listenPort) + "\n";
  const auto before = heldPeers(applied);
  const auto after = heldPeers(wanted);
  // The keys and pointers refer into `before` and `after`, which must not be changed while the
  // maps are in use.
  std::unordered_map<std::string_view, const PeerSetting*> was, stays;
  for (const auto& p : before) was.emplace(p.publicKeyHex, &p);
  for (const auto& p : after) stays.emplace(p.publicKeyHex, &p);
  // Removals first: a range a departing peer held may be given to another below.
  for (const auto& p : before) {
    if (!stays.contains(p.publicKeyHex)) {
      out += "public_key=" + p.publicKeyHex + "\nremove=true\n";
      ++n.removed;
    }
  }
  // Every range is held by one peer on each side, so a peer rewritten here never takes a range
  // from a peer that is left alone: that one's own set would have changed too.
  for (const auto& p : after) {
    auto old = was.find(p.publicKeyHex);
    if (old == was.end()) {
      writeWholePeer(out, p);
      ++n.added;
      continue;
    }
    std::string lines;
    // The lists are compared as text and in order, so a reordered or differently spelled range
    // rewrites the peer's whole list.
    if (p.allowedIPs != old->second->allowedIPs) writeAllowed(lines, p.allowedIPs);
    if (!p.endpoint.empty() && p.endpoint != old->second->endpoint) {
      // A changed endpoint is held back when `keep` says so. If nothing else differs, the peer
      // gets no lines and counts as kept, not as updated.
      if (keep && keep(p)) {
        ++n.endpointsKept;
      } else {
        lines += "endpoint=" + p.endpoint + "\n";
      }
    }
    if (p.keepalive != old->second->keepalive) {
      lines += "persistent_keepalive_interval=" + std::to_string(p.keepalive) + "\n";
    }
    if (!lines.empty()) {
      out += "public_key=" + p.publicKeyHex + "\n" + lines;
      ++n.updated;
    }
  }
  if (counts) *counts = n;
  return out;
}

Result<std::string> buildUAPI(const InterfaceConfig& cfg, const ResolveFunc& resolve) {
  auto settings = engineSettings(cfg, resolve);
  if (!settings) return std::unexpected(settings.error());
  return fullUAPI(*settings);
}

// Reads the engine's status text into peers by their hex key. Lines without "=" and unknown keys
// are passed over, and a malformed number counts as zero.
std::map<std::string, LivePeer> livePeers(std::string_view text) {
  std::map<std::string, LivePeer> out;
  // Points into the map, whose elements stay in place while others are inserted.
  LivePeer* cur = nullptr;
  std::int64_t sec = 0, nsec = 0;
  auto number = [](std::string_view v, auto& into) {
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), into);
    return ec == std::errc() && end == v.data() + v.size() && !v.empty();
  };
  // Seconds and nanoseconds arrive on separate lines, so the time is put together when the next
  // peer begins or the text ends. Both at zero mean no handshake yet, and the field keeps its
  // default.
  auto finish = [&] {
    if (cur && (sec > 0 || nsec > 0)) cur->lastHandshake = Time(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec));
    sec = nsec = 0;
  };
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      finish();
      cur = &out[std::string(value)];
      continue;
    }
    // Lines before the first public_key describe the device itself, not a peer.
    if (!cur) continue;
    if (key == "endpoint") {
      // The resolver given here answers with nothing, so reading the status never causes a DNS
      // lookup; a host name gives an empty endpoint.
      cur->endpoint = endpointForUAPI(value, [](const std::string&) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{};
      });
    } else if (key == "last_handshake_time_sec") {
      if (!number(value, sec) || sec < 0) sec = 0;
    } else if (key == "last_handshake_time_nsec") {
      if (!number(value, nsec) || nsec < 0 || nsec >= 1000000000) nsec = 0;
    } else if (key == "rx_bytes") {
      // The reset matters for text such as "12x": from_chars has already stored 12 by the time the
      // rest is found wrong.
      if (!number(value, cur->received)) cur->received = 0;
    } else if (key == "tx_bytes") {
      if (!number(value, cur->sent)) cur->sent = 0;
    }
  }
  finish();
  return out;
}

// True while the last handshake is younger than kSessionLifetime; at exactly that age it is false.
// A peer with no endpoint or no handshake has nothing worth keeping.
bool keepsEndpoint(const LivePeer& live, Time now) {
  if (live.endpoint.empty() || isZero(live.lastHandshake)) return false;
  // A handshake stamped ahead of this clock (a clock stepped back) still counts as recent.
  return now - live.lastHandshake < kSessionLifetime;
}

// Adds up the byte counters of all peers in the status text. A value that is not a whole number
// adds nothing, and the other lines still count.
Traffic sumTraffic(std::string_view text) {
  Traffic t;
  auto add = [](std::uint64_t& total, std::string_view value) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) total += v;
  };
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.starts_with("rx_bytes=")) add(t.received, line.substr(9));
    if (line.starts_with("tx_bytes=")) add(t.sent, line.substr(9));
  }
  return t;
}

}  // namespace korvane::wg
