// The tunnel plan: from a joined device to a configured tunnel. Up syncs the saved device with
// the control plane, saves the new state, plans the InterfaceConfig (address, peers, and the
// extras for exit nodes, advertised subnets and NAT), writes korvane0.conf and hands the
// configuration to the tunnel. Holds no lock; callers keep other writers of the data folder
// away while it runs (the connection controller's action lock).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/state.h"
#include "types/records.h"
#include "wg/config.h"

namespace korvane::wg {

// The endpoints to report for a listen port.
using DiscoverFunc = std::function<std::vector<std::string>(int listenPort)>;
// Brings the tunnel to a configuration (the controller passes its Tunnel's Apply).
using ApplyFunc = std::function<Status(const InterfaceConfig&)>;
// The control plane's IPv4 addresses, kept off an exit node's tunnel.
using ControlIPsFunc = std::function<std::vector<std::string>()>;
// This computer's connected prefixes ("192.168.1.0/24"), which peers' routes must not cover.
using LocalNetworksFunc = std::function<std::vector<std::string>()>;
// A system-resolver lookup: addresses as text.
using LookupHostFunc = std::function<Result<std::vector<std::string>>(const std::string& host)>;

inline constexpr const char* kConfFileName = "korvane0.conf";

struct UpResult {
  std::shared_ptr<const client::LocalState> State;  // the synced state, as saved
  std::vector<types::Peer> Peers;                   // the control plane's peers
  std::vector<std::string> Endpoints;               // the endpoints reported for this device
  std::string ConfPath;                             // the configuration file written
  InterfaceConfig Config;                           // the planned configuration, extras included
  bool DryRun = false;
  bool Applied = false;  // handed to the tunnel and accepted
};

// Up gives a result, an error, or both: when only the apply step failed, the device is synced,
// the state saved and the file written, and the caller still gets all of that.
struct UpOutcome {
  std::optional<UpResult> result;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// `dir` empty means DefaultStateDir. `discover` absent means DiscoverEndpoints (local addresses
// and the public one). A dry run stops after writing the file. Without an `apply` function a
// run that is not dry fails after the file is written, with the result: there is no tunnel to
// hand the configuration to. `controlIPs` absent means controlPlaneIPs of the state's
// control URL.
//
// Errors: "not joined" (no readable state), "bad keypair" (the saved private key does not give
// the saved public key), "sync failed: <cause>" (the control plane refused or could not be
// reached), the file system's error when the state or the file is not written, and the apply
// function's error (with the result).
UpOutcome Up(const std::string& dir, bool dryRun, DiscoverFunc discover = {}, ApplyFunc apply = {},
             ControlIPsFunc controlIPs = {}, LocalNetworksFunc localNetworks = {});

// Fills the routing extras of `config` from the device's choices and its peers: ProvideNAT,
// PeerCIDRs (replaced), ExtraRoutes (appended to: the advertised subnets that planPeerRoutes
// installs, in canonical form, and the two halves of the IPv4 space when the chosen exit node
// is among the peers and offers itself), Bypass (replaced: the exit node's endpoint address and
// the control planes' IPv4 addresses, controlPlaneIPs). No state: nothing changes. A subnet
// installed through two peers appears twice.
void EnrichTunnel(InterfaceConfig& config, const client::LocalState* state);
void EnrichTunnel(InterfaceConfig& config, const client::LocalState& state);
// As EnrichTunnel, with the control plane's addresses from `controlIPs` (absent: controlPlaneIPs
// of the state's control URL with the system resolver) and the connected networks from
// `localNetworks` (absent: systemLocalNetworks).
void enrichTunnel(InterfaceConfig& config, const client::LocalState* state, const ControlIPsFunc& controlIPs = {},
                  const LocalNetworksFunc& localNetworks = {});
// The control plane's addresses as enrichTunnel takes them.
std::vector<std::string> planControlIPs(const client::LocalState& state, const ControlIPsFunc& controlIPs);

// The addresses the bypass keeps off the tunnel: those of the built-in control plane, then
// those of `controlURL`'s host (the control plane the device is signed in at) when it is
// another host, without repeats.
std::vector<std::string> controlPlaneIPs(const std::string& controlURL, const LookupHostFunc& lookup);

// The host of the built-in default control-plane address.
std::string defaultControlHost();
// The IPv4 answers of `lookup` for `host` (IPv4-mapped IPv6 answers as dotted text, other IPv6
// answers dropped); empty when the lookup fails.
std::vector<std::string> ipv4Addresses(const std::string& host, const LookupHostFunc& lookup);
// The host part of an absolute URL ("https://[::1]:8443/x" gives "::1"); empty when none.
std::string urlHost(std::string_view url);

}  // namespace korvane::wg
