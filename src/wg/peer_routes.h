// Which of the peers' advertised routes this device installs. A route changes where this
// computer's traffic goes, so a peer's word is not enough: routes that would capture the control
// plane, another peer's underlay addresses, this computer's connected networks or special
// ranges are never installed (a device may route the network its own address is in),
// default-like ranges come only from the exit node the user chose, and routes from another
// account's devices wait until the user allows that device. Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "client/state.h"
#include "platform/net.h"
#include "types/records.h"

namespace korvane::wg {

inline constexpr const char* kRouteInstalled = "installed";
inline constexpr const char* kRouteSkipped = "skipped";
inline constexpr const char* kRouteWaiting = "waiting";

// More routes than the control plane accepts from one device are not looked at.
inline constexpr std::size_t kMaxPeerRoutes = 64;

struct RouteNote {
  std::string route;   // the canonical prefix, or the text as advertised when it is not one
  std::string state;   // kRouteInstalled, kRouteSkipped or kRouteWaiting
  std::string reason;  // for the user, in Chinese; empty for a plain installed route
  bool operator==(const RouteNote&) const = default;
};

struct PeerRouteNotes {
  std::string peerID;
  std::vector<RouteNote> routes;       // one per advertised route, in the peer's order
  std::vector<std::string> installed;  // the canonical prefixes installed, without repeats
};

// One entry per peer of the list given, in its order.
using RoutePlan = std::vector<PeerRouteNotes>;

// Whether routes of `peer` are taken without asking: a device of the signed-in account.
bool ownAccountPeer(const client::LocalState& state, const types::Peer& peer);

// The decision for every advertised route. `controlIPs` are the control plane's addresses,
// `localNetworks` this computer's connected prefixes ("192.168.1.0/24").
RoutePlan planPeerRoutes(const client::LocalState& state, const std::vector<types::Peer>& peers,
                         const std::vector<std::string>& controlIPs, const std::vector<std::string>& localNetworks);

// Why this device may not advertise `text` as a subnet behind it, in a sentence naming the
// piece; empty when it may.
std::string advertiseRefusal(const std::string& text);

// The connected prefixes of the interfaces that are up (the tunnel's own adapter included).
std::vector<std::string> localNetworksOf(const std::vector<platform::NetInterface>& interfaces);
// The same for this computer now; empty when the interfaces cannot be listed.
std::vector<std::string> systemLocalNetworks();

}  // namespace korvane::wg
