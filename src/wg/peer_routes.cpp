#include "wg/peer_routes.h"

#include <algorithm>
#include <optional>

#include "client/endpoint.h"
#include "wg/ip_text.h"

namespace korvane::wg {
namespace {

// Prefixes shorter than this would take over most of the address space.
constexpr int kShortestRoute = 8;
// The mesh's own range: its addresses are routed by the tunnel itself.
constexpr const char* kMeshRange = "100.64.0.0/10";

struct Special {
  const char* prefix;
  const char* what;
};

// Ranges that never leave this computer or its link, or belong to the mesh.
constexpr Special kSpecial[] = {
    {"127.0.0.0/8", "本机回环地址"},    {"::1/128", "本机回环地址"},
    {"169.254.0.0/16", "链路本地地址"}, {"fe80::/10", "链路本地地址"},
    {"224.0.0.0/4", "组播地址"},        {"ff00::/8", "组播地址"},
    {kMeshRange, "网内地址段（100.64.0.0/10）"},
};

std::string quoted(const std::string& s) { return "“" + s + "”"; }

// The first special range `c` overlaps, if any.
const Special* specialOverlap(const Cidr& c) {
  for (const Special& s : kSpecial) {
    auto range = parseCIDR(s.prefix);
    if (range && range->overlaps(c)) return &s;
  }
  return nullptr;
}

struct Guarded {
  Cidr prefix;
  std::string reason;
  // The peer whose underlay address this is; npos for the rest. A device that routes the
  // network it sits on lists its own address there, and that alone must not cost the route.
  std::size_t owner = std::string::npos;
};

// What must never be routed into the tunnel by a peer, each with the sentence that says why.
std::vector<Guarded> guardedPrefixes(const std::vector<types::Peer>& peers, const std::vector<std::string>& controlIPs,
                                     const std::vector<std::string>& localNetworks) {
  std::vector<Guarded> out;
  for (const auto& ip : controlIPs) {
    if (auto c = hostPrefix(ip)) out.push_back({*c, "会把控制面 " + c->address + " 的流量引进隧道，本机会和控制面断开。"});
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const types::Peer& p = peers[i];
    for (const auto& e : p.Endpoints) {
      std::string host, port;
      if (!client::splitHostPort(e, host, port)) continue;
      if (auto c = hostPrefix(host)) {
        out.push_back({*c, "会把设备「" + p.Name + "」的真实地址 " + c->address + " 引进隧道，本机会和它断开。", i});
      }
    }
  }
  for (const auto& n : localNetworks) {
    if (auto c = parseCIDR(n)) out.push_back({*c, "与本机所在的网络 " + c->network() + " 重叠。"});
  }
  return out;
}

// Why `c` may never come from a peer (or from this device's own advertise list); empty when
// nothing rules it out.
std::string baseRefusal(const Cidr& c) {
  const std::string net = c.network();
  if (c.bits < kShortestRoute) {
    return quoted(net) + " 范围太大，等于接管全部上网流量；只有你选定的出口设备才能这样做。";
  }
  if (const Special* s = specialOverlap(c)) return quoted(net) + " 与" + s->what + "重叠，不能作为网段路由。";
  return "";
}

}  // namespace

bool ownAccountPeer(const client::LocalState& state, const types::Peer& peer) {
  return !state.Username.empty() && peer.Account == state.Username;
}

RoutePlan planPeerRoutes(const client::LocalState& state, const std::vector<types::Peer>& peers,
                         const std::vector<std::string>& controlIPs, const std::vector<std::string>& localNetworks) {
  RoutePlan plan;
  const std::vector<Guarded> guarded = guardedPrefixes(peers, controlIPs, localNetworks);
  plan.reserve(peers.size());
  for (std::size_t index = 0; index < peers.size(); ++index) {
    const types::Peer& p = peers[index];
    PeerRouteNotes& notes = plan.emplace_back();
    notes.peerID = p.ID;
    std::vector<std::string>& installed = notes.installed;
    const bool own = ownAccountPeer(state, p);
    const bool allowed = own || std::find(state.RouteConsent.begin(), state.RouteConsent.end(), p.ID) !=
                                    state.RouteConsent.end();
    for (std::size_t i = 0; i < p.Routes.size(); ++i) {
      const std::string& text = p.Routes[i];
      if (i >= kMaxPeerRoutes) {
        notes.routes.push_back({text, kRouteSkipped, "这台设备广播的网段超过 64 个，多出的不用。"});
        continue;
      }
      auto c = parseCIDR(text);
      if (!c) {
        notes.routes.push_back({text, kRouteSkipped, quoted(text) + " 不是有效的网段。"});
        continue;
      }
      const std::string net = c->network();
      std::string reason = baseRefusal(*c);
      for (std::size_t g = 0; reason.empty() && g < guarded.size(); ++g) {
        if (guarded[g].owner != index && guarded[g].prefix.overlaps(*c)) reason = guarded[g].reason;
      }
      if (!reason.empty()) {
        notes.routes.push_back({net, kRouteSkipped, reason});
        continue;
      }
      // System tools refuse a prefix with host bits; its network is what the peer can mean.
      std::string note = c->hostBits() ? quoted(text) + " 按网段写法改为 " + net + "。" : "";
      if (!allowed) {
        std::string who = p.Account.empty() ? std::string("其他账号") : "其他账号（" + p.Account + "）";
        notes.routes.push_back({net, kRouteWaiting, "来自" + who + "的设备，等你允许后才会使用。" + note});
        continue;
      }
      if (std::find(installed.begin(), installed.end(), net) == installed.end()) installed.push_back(net);
      notes.routes.push_back({net, kRouteInstalled, note});
    }
  }
  return plan;
}

std::string advertiseRefusal(const std::string& text) {
  auto c = parseCIDR(text);
  if (!c) return quoted(text) + " 不是有效的网段。";
  if (c->hostBits()) return quoted(text) + " 不是网段的起始地址，应写成 " + c->network() + "。";
  if (c->bits < kShortestRoute) {
    return quoted(text) + " 范围太大，等于接管全部上网流量；要让别的设备经本机上网，请使用出口功能。";
  }
  if (const Special* s = specialOverlap(*c)) return quoted(text) + " 与" + s->what + "重叠，不能广播。";
  return "";
}

std::vector<std::string> localNetworksOf(const std::vector<platform::NetInterface>& interfaces) {
  std::vector<std::string> out;
  for (const auto& i : interfaces) {
    if (!i.up) continue;
    for (const auto& a : i.addresses) {
      auto c = parseCIDR(a.ip + "/" + std::to_string(a.prefixLength));
      if (!c) continue;
      std::string net = c->network();
      if (std::find(out.begin(), out.end(), net) == out.end()) out.push_back(std::move(net));
    }
  }
  return out;
}

std::vector<std::string> systemLocalNetworks() {
  auto list = platform::listInterfaces();
  if (!list) return {};
  return localNetworksOf(*list);
}

}  // namespace korvane::wg
