/*
 * Builds the tunnel configuration from the saved state and the control plane's answer, and drives
 * the whole bring-up. Up loads the state, registers with the control plane, merges and saves the
 * answer, then has enrichTunnel add routes and bypass addresses before the configuration is
 * written and, unless it is a dry run, applied. The control plane's addresses serve twice:
 * planPeerRoutes refuses peer routes that overlap them, and the bypass list keeps them on the
 * physical gateway. Lookups, discovery and the apply step can be passed in by the caller.
 */
#include "wg/plan.h"

#include <algorithm>
#include <utility>

#include "base/ip_text.h"
#include "client/api.h"
#include "client/build_settings.h"
#include "client/endpoint.h"
#include "client/join.h"
#include "client/keys.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "wg/peer_routes.h"

namespace korvane::wg {
namespace {

bool isIP(std::string_view s) { return parseIPv4(s) || parseIPv6(s); }

}  // namespace

std::string urlHost(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view auth = url.substr(scheme + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // The last '@' ends the user info, so an earlier one inside it does not end up in the host.
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (!auth.empty() && auth[0] == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return "";
    return std::string(auth.substr(1, close - 1));
  }
  return std::string(auth.substr(0, auth.find(':')));
}

std::string defaultControlHost() { return urlHost(client::builtinControlURL()); }

// A failed lookup and a host without IPv4 addresses both give an empty list, so callers cannot
// tell them apart.
std::vector<std::string> ipv4Addresses(const std::string& host, const LookupHostFunc& lookup) {
  std::vector<std::string> out;
  if (host.empty()) return out;
  auto addrs = lookup(host);
  if (!addrs) return out;
  for (const std::string& a : *addrs) {
    if (std::string v4 = client::ipv4Text(a); !v4.empty()) out.push_back(std::move(v4));
  }
  return out;
}

std::vector<std::string> controlPlaneIPs(const std::string& controlURL, const LookupHostFunc& lookup) {
  const std::string builtin = defaultControlHost();
  std::vector<std::string> out = ipv4Addresses(builtin, lookup);
  // A device signed in at another control plane (a company's own, a development one) needs
  // that one kept off the tunnel as much as the built-in one.
  const std::string own = urlHost(controlURL);
  if (own.empty() || own == builtin) return out;
  for (std::string& ip : ipv4Addresses(own, lookup)) {
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  return out;
}

std::vector<std::string> planControlIPs(const client::LocalState& state, const ControlIPsFunc& controlIPs) {
  if (controlIPs) return controlIPs();
  return controlPlaneIPs(state.ControlURL, [](const std::string& h) { return platform::lookupHost(h); });
}

// Replaces PeerCIDRs and Bypass but appends to ExtraRoutes, so it expects a configuration that has
// not been enriched before. A null state leaves the configuration untouched.
void enrichTunnel(InterfaceConfig& config, const client::LocalState* state, const ControlIPsFunc& controlIPs,
                  const LocalNetworksFunc& localNetworks) {
  if (state == nullptr) return;
  // Sharing is needed both for an exit node and for advertised subnets, since either way other
  // devices' traffic passes through this computer.
  config.ProvideNAT = state->ProvideExit || !state->Advertise.empty();
  config.PeerCIDRs.clear();
  const std::vector<std::string> control = planControlIPs(*state, controlIPs);
  RoutePlan routes = planPeerRoutes(*state, config.Peers, control,
                                    localNetworks ? localNetworks() : systemLocalNetworks());
  std::vector<std::string> bypass;
  for (std::size_t i = 0; i < config.Peers.size(); ++i) {
    const types::Peer& p = config.Peers[i];
    // planPeerRoutes gives one entry per peer in the same order, so index i names the same peer in
    // both lists.
    if (const auto& installed = routes[i].installed; !installed.empty()) {
      config.PeerCIDRs[p.ID] = installed;
      config.ExtraRoutes.insert(config.ExtraRoutes.end(), installed.begin(), installed.end());
    }
    if (!state->UseExit.empty() && state->UseExit == p.ID && p.ExitNode) {
      config.ExitPeer = p.ID;
      config.ExtraRoutes.push_back("0.0.0.0/1");
      config.ExtraRoutes.push_back("128.0.0.0/1");
      // The tunnel's own packets to the exit node must not be routed into the tunnel.
      std::string host, port;
      // Only the first endpoint counts, and a host name is passed over because bypass routes take
      // IP addresses.
      if (!p.Endpoints.empty() && client::splitHostPort(p.Endpoints.front(), host, port) &&
          isIP(host)) {
        bypass.push_back(host);
      }
    }
  }
  // Keeps the control plane reachable, and so the heartbeat alive, when the exit node fails.
  bypass.insert(bypass.end(), control.begin(), control.end());
  config.Bypass = std::move(bypass);
}

void EnrichTunnel(InterfaceConfig& config, const client::LocalState* state) {
  enrichTunnel(config, state);
}

void EnrichTunnel(InterfaceConfig& config, const client::LocalState& state) {
  enrichTunnel(config, &state);
}

UpOutcome Up(const std::string& dirArg, bool dryRun, DiscoverFunc discover, ApplyFunc apply,
             ControlIPsFunc controlIPs, LocalNetworksFunc localNetworks) {
  UpOutcome out;
  const std::string dir = dirArg.empty() ? client::DefaultStateDir() : dirArg;

  auto loaded = client::LoadState(dir);
  if (!loaded) {
    out.error = Error("not joined");
    return out;
  }
  auto state = std::make_shared<client::LocalState>(std::move(*loaded));
  // Checked before anything is sent, so a damaged key pair is not registered.
  if (!client::validKeyPair(state->PrivateKey, state->PublicKey)) {
    out.error = Error("bad keypair");
    return out;
  }

  // VirtualIP is still the saved one here; the answer replaces it only after registration.
  state->Endpoints = client::OrderEndpoints(
      discover ? discover(state->ListenPort) : client::DiscoverEndpoints(state->ListenPort), state->VirtualIP);

  auto answer = client::NewAPI(state->ControlURL).Register(client::SyncRequest(*state));
  if (!answer) {
    out.error = wrap(answer.error(), "sync failed: ");
    return out;
  }

  state->VirtualIP = answer->Device.VirtualIP;
  client::applyRelay(*state, *answer);
  // An empty token or user name in the answer means no change, so the saved value stays.
  if (!answer->Token.empty()) state->Token = answer->Token;
  if (answer->User && !answer->User->Username.empty()) {
    state->Username = answer->User->Username;
    state->DisplayName = answer->User->DisplayName;
  }
  client::applyNetwork(*state, answer->Network);

  // Saved before the tunnel is touched, so a new token or address survives a failure in the later
  // steps.
  if (auto st = client::SaveState(dir, *state); !st) {
    out.error = st.error();
    return out;
  }

  const std::string confPath = platform::joinPath(dir, kConfFileName);
  InterfaceConfig config;
  config.Name = kDefaultIfaceName;
  config.PrivateKey = state->PrivateKey;
  config.Address = state->VirtualIP + "/32";
  config.Peers = answer->Peers;
  config.ListenPort = state->ListenPort;
  config.ConfPath = confPath;
  // Must follow the merge above: the user name decides which peers count as the same account,
  // whose routes need no consent.
  enrichTunnel(config, state.get(), controlIPs, localNetworks);

  // Written on a dry run too; only the apply step is skipped.
  if (auto st = WriteQuickConfig(confPath, config); !st) {
    out.error = st.error();
    return out;
  }

  UpResult r;
  r.State = state;
  // Moving the peers out is fine here because config.Peers took its own copy earlier.
  r.Peers = std::move(answer->Peers);
  r.Endpoints = state->Endpoints;
  r.ConfPath = confPath;
  r.Config = config;
  r.DryRun = dryRun;
  if (!dryRun) {
    Status st = apply ? apply(config) : Status(err("no tunnel to apply the configuration to"));
    if (!st) {
      // A failed apply sets the error and still returns the result, with Applied left unset, so
      // the caller can see what was attempted.
      out.error = st.error();
    } else {
      r.Applied = true;
    }
  }
  out.result = std::move(r);
  return out;
}

}  // namespace korvane::wg
