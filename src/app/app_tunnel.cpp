// The tunnel's lifecycle and the heartbeat refresh.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/stop_wait.h"
#include "base/text.h"
#include "client/api.h"
#include "client/endpoint.h"
#include "client/join.h"
#include "app/app.h"
#include "app/text.h"
#include "platform/fs.h"
#include "wg/peer_watch.h"
#include "wg/plan.h"

namespace korvane::app {
namespace {

std::string endpointList(const std::vector<std::string>& endpoints) {
  return endpoints.empty() ? std::string("no endpoint") : join(endpoints, ", ");
}

}  // namespace

std::string peerConfigKey(const std::vector<types::Peer>& peers) {
  // Runs on every heartbeat over the whole peer list: one string per peer, no other copies.
  std::vector<std::string> lines;
  lines.reserve(peers.size());
  // Holds views into the peers' own strings, so sorting reorders the views and leaves the lists
  // untouched. The buffer is reused for each list.
  std::vector<std::string_view> items;
  auto appendSorted = [&](std::string& line, const std::vector<std::string>& list) {
    items.assign(list.begin(), list.end());
    std::sort(items.begin(), items.end());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) line += ',';
      line += items[i];
    }
  };
  std::size_t total = 0;
  for (const auto& p : peers) {
    std::string line;
    // Only an estimate, at 24 characters an endpoint and 20 a route; a longer line simply grows.
    line.reserve(p.ID.size() + p.PublicKey.size() + p.VirtualIP.size() + 6 + p.Endpoints.size() * 24 +
                 p.Routes.size() * 20);
    line.append(p.ID).append(1, '|').append(p.PublicKey).append(1, '|').append(p.VirtualIP).append(1, '|');
    appendSorted(line, p.Endpoints);
    // Routes and the exit offer decide where traffic goes: a withdrawn one must leave the
    // running tunnel too.
    line.append(1, '|');
    appendSorted(line, p.Routes);
    line.append(p.ExitNode ? "|exit" : "|");
    total += line.size() + 1;
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string key;
  key.reserve(total);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) key += '\n';
    key += lines[i];
  }
  return key;
}

// Adds the consent list to the peer key, because a consent given or withdrawn changes the accepted
// routes while the peers stay the same. With consent for d2 and d1 the key ends in
// "#consent|d1|d2". The sort works on a copy, so the saved order is kept.
std::string tunnelConfigKey(const client::LocalState& state, const std::vector<types::Peer>& peers) {
  std::string key = peerConfigKey(peers);
  std::vector<std::string> consent = state.RouteConsent;
  std::sort(consent.begin(), consent.end());
  key += "\n#consent";
  for (const auto& id : consent) key.append(1, '|').append(id);
  return key;
}

wg::InterfaceConfig interfaceConfig(const client::LocalState& state, const std::vector<types::Peer>& peers,
                                    const std::string& dir, const ControlIPsFunc& controlIPs,
                                    const wg::LocalNetworksFunc& localNetworks) {
  wg::InterfaceConfig c;
  c.Name = kTunnelName;
  c.PrivateKey = state.PrivateKey;
  c.Address = state.VirtualIP + "/32";
  c.Peers = peers;
  // Zero or a negative port counts as not set and takes the default.
  c.ListenPort = state.ListenPort < 1 ? wg::kDefaultListenPort : state.ListenPort;
  c.ConfPath = platform::joinPath(dir, wg::kConfFileName);
  wg::enrichTunnel(c, &state, controlIPs, localNetworks);
  return c;
}

// Gathers what route planning depends on. The lookups run with mu_ released, so a slow one does
// not hold up Snapshot or other readers; the lock is taken only to copy the function and to store
// the result.
App::RouteInputs App::routeInputs(const client::LocalState& state) {
  wg::LocalNetworksFunc local;
  {
    std::lock_guard lock(mu_);
    local = localNetworks_;
  }
  RouteInputs in{wg::planControlIPs(state, controlIPs_), local ? local() : wg::systemLocalNetworks()};
  std::lock_guard lock(mu_);
  routeInputs_ = in;  // what the panel explains the routes with
  return in;
}

wg::InterfaceConfig App::interfaceConfig(const client::LocalState& state, const std::vector<types::Peer>& peers) {
  RouteInputs in = routeInputs(state);
  // The lambdas return values already looked up, so the configuration uses the same inputs that
  // RouteNotes later explains.
  return app::interfaceConfig(state, peers, dir_, [&] { return in.controlIPs; }, [&] { return in.localNetworks; });
}

// Takes the shared pointers under the lock and plans outside it, which works because the state and
// peer list are const and get replaced, not edited. peers_ must be non-null whenever state_ is
// set.
std::vector<wg::PeerRouteNotes> App::RouteNotes() const {
  std::shared_ptr<const client::LocalState> state;
  std::shared_ptr<const std::vector<types::Peer>> peers;
  RouteInputs in;
  {
    std::lock_guard lock(mu_);
    state = state_;
    peers = peers_;
    in = routeInputs_;
  }
  if (!state) return {};
  return wg::planPeerRoutes(*state, *peers, in.controlIPs, in.localNetworks);
}

static_assert(std::string_view(kTunnelName) == client::kTunnelInterface);

std::string App::probeMapping(const std::string& relayURL, int listenPort) const {
  if (mock_) return "";
  return mapping_->probe(relayURL, listenPort);
}

std::vector<std::string> App::endpointsFor(const client::LocalState& state) const {
  // Asked on every heartbeat: a NAT may give the port another mapping at any time.
  const std::string mapped = probeMapping(state.RelayURL, state.ListenPort);
  std::vector<std::string> saved = state.Endpoints;
  {
    std::lock_guard lock(mappedMu_);
    // A mapping the NAT has since changed leaves; one that did not answer this time stays
    // with the other public endpoints carried over.
    if (!mapped.empty() && !lastMapped_.empty() && lastMapped_ != mapped) std::erase(saved, lastMapped_);
    if (!mapped.empty()) lastMapped_ = mapped;
  }
  std::vector<std::string> found;
  if (discover_) {
    found = discover_(state.ListenPort);
  } else {
    // Built afresh from the interfaces each time, so an address the computer lost leaves the
    // registration; only public addresses (which the heartbeat does not ask the echo for) are
    // carried.
    found = client::refreshEndpoints(saved, client::DiscoverLocalEndpoints(state.ListenPort), state.VirtualIP);
  }
  // The mapping first: it is where this device's tunnel datagrams really come from.
  if (!mapped.empty()) found.insert(found.begin(), mapped);
  found = client::OrderEndpoints(found, state.VirtualIP);
  // The relayed address last, whatever its kind: a peer reaches it only when nothing direct
  // answers.
  if (std::string relayed = relay_->relayedAddress(); !relayed.empty() && std::find(found.begin(), found.end(), relayed) == found.end())
    found.push_back(relayed);
  return found;
}

void App::syncRelay(const client::LocalState* state, const std::vector<types::Peer>& peers) {
  if (!state || mock_) {
    relay_->configure("", "", "");
  } else {
    relay_->configure(state->RelayURL, state->RelayUsername, state->RelayPassword);
    std::vector<std::string> endpoints;
    for (const auto& p : peers) endpoints.insert(endpoints.end(), p.Endpoints.begin(), p.Endpoints.end());
    relay_->setPeers(endpoints);
  }
  // A peer's relayed address is on the relay's host; without knowing the host, this side
  // would take it for a direct one and never try the peer's direct addresses, when only its
  // own NAT might be the one that lets them through.
  std::vector<std::string> hosts;
  if (std::string server = relay_->server(); !server.empty()) hosts.push_back(std::move(server));
  if (Status s = tunnel_->SetRelayHosts(std::move(hosts)); !s)
    logLine("relay: the tunnel took no relay host: " + s.error().message());
}

DiscoverFunc App::connectDiscover(const client::LocalState& state) const {
  return [this, relay = state.RelayURL](int listenPort) {
    std::vector<std::string> found = discover_ ? discover_(listenPort) : client::DiscoverEndpoints(listenPort);
    const std::string mapped = probeMapping(relay, listenPort);
    if (!mapped.empty()) {
      found.insert(found.begin(), mapped);
      std::lock_guard lock(mappedMu_);
      lastMapped_ = mapped;
    }
    return found;
  };
}

std::string App::savedToken() const {
  std::lock_guard lock(mu_);
  return state_ ? state_->Token : std::string();
}

std::string App::savedUser() const {
  std::lock_guard lock(mu_);
  return state_ ? state_->Username : std::string();
}

void App::Run(std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  // Before anything else can be set: what an earlier run left is taken back.
  syncSplitDNS();
  (void)Refresh();
  auto last = Steady::now();
  auto next = last + heartbeat_;
  while (!stop.stop_requested()) {
    bool early = false;
    {
      std::unique_lock lock(soon_->mu);
      early = waitUntil(soon_->cv, lock, stop, next, [&] { return soon_->pending; });
      soon_->pending = false;
      // However often it is asked, an early heartbeat comes at most once a gap after the last
      // refresh, and asks made meanwhile are served by it.
      if (early && !stop.stop_requested() && Steady::now() < last + kEarlyHeartbeatGap && last + kEarlyHeartbeatGap < next) {
        (void)waitUntil(soon_->cv, lock, stop, last + kEarlyHeartbeatGap, [] { return false; });
        soon_->pending = false;
      }
    }
    if (stop.stop_requested()) break;
    (void)Refresh();
    last = Steady::now();
    // An early heartbeat keeps the rhythm of the ticks.
    if (early && next > last) continue;
    // Ticks that fell due while the refresh ran are coalesced into one pending tick, like a
    // ticker whose channel holds one: run once more at once, then keep the original rhythm.
    next += heartbeat_;
    if (next <= last) {
      auto behind = (last - next) / heartbeat_ + 1;
      next += heartbeat_ * behind;
      if (stop.stop_requested()) break;
      (void)Refresh();
      last = Steady::now();
    }
  }
}

// Waits for a running action to finish, unlike Refresh, which gives up its turn.
Status App::Connect() {
  std::lock_guard action(action_);
  return connectLocked();
}

Status App::Disconnect() {
  std::lock_guard action(action_);
  return disconnectLocked();
}

Status App::Refresh() {
  std::unique_lock action(action_, std::try_to_lock);
  if (!action.owns_lock()) return {};  // another action runs; this turn is skipped
  return refreshLocked();
}

Status App::connectLocked() {
  bool signedIn = false;
  {
    std::lock_guard lock(mu_);
    signedIn = state_ != nullptr;
    if (!signedIn) {
      actionError_ = "请先登录。";
      phase_ = kPhaseSetup;
      busy_ = false;
    } else {
      phase_ = kPhaseConnecting;
      busy_ = true;
      busyText_ = "正在连接 WireGuard 隧道…";
      actionError_.clear();
    }
  }
  publish();
  if (!signedIn) return err("请先登录。");

  std::shared_ptr<const client::LocalState> before;
  {
    std::lock_guard lock(mu_);
    before = state_;
  }
  RouteInputs in = routeInputs(*before);
  std::shared_ptr<Tunnel> tunnel = tunnel_;
  wg::UpOutcome up = wg::Up(
      dir_, false, connectDiscover(*before), [tunnel](const wg::InterfaceConfig& c) { return tunnel->Apply(c); },
      [&] { return in.controlIPs; }, [&] { return in.localNetworks; });

  if (up.ok() && up.result) {
    logLine("connected: " + wg::peerCount(up.result->Peers.size()) + "; this device registered at " +
            endpointList(up.result->State->Endpoints));
    {
      std::lock_guard lock(mu_);
      state_ = up.result->State;
      peers_ = peerList(up.result->Peers);
      phase_ = kPhaseConnected;
      busy_ = false;
      busyText_.clear();
      actionError_.clear();
      syncError_.clear();
      haveApplied_ = true;
      appliedKey_ = tunnelConfigKey(*up.result->State, up.result->Peers);
    }
    publish();
    bindFiles();
    syncRelay(up.result->State.get(), up.result->Peers);
    syncSplitDNS(true);
    return {};
  }

  Error e = up.error.value_or(Error("the tunnel was not applied"));
  logLine("connect failed: " + e.message());
  {
    std::lock_guard lock(mu_);
    if (up.result && up.result->State) {
      // The registration went through even though the tunnel did not come up.
      state_ = up.result->State;
      peers_ = peerList(up.result->Peers);
    }
    phase_ = kPhaseDisconnected;
    busy_ = false;
    busyText_.clear();
    actionError_ = humanize(e);
    haveApplied_ = false;
    appliedKey_.clear();
  }
  publish();
  syncSplitDNS();
  return std::unexpected(e);
}

Status App::disconnectLocked() {
  bool signedIn = false;
  {
    std::lock_guard lock(mu_);
    phase_ = kPhaseDisconnecting;
    busy_ = true;
    busyText_ = "正在断开隧道…";
    actionError_.clear();
    signedIn = state_ != nullptr;
  }
  publish();
  // Taken back while the tunnel's link still exists, so that resolved hears it from us rather
  // than finding the link gone.
  syncSplitDNS();

  Status down = tunnel_->Teardown(kTunnelName);

  {
    std::lock_guard lock(mu_);
    busy_ = false;
    busyText_.clear();
    if (!down) {
      phase_ = kPhaseConnected;
      actionError_ = humanize(down.error());
    } else {
      haveApplied_ = false;
      appliedKey_.clear();
      phase_ = signedIn ? kPhaseDisconnected : kPhaseSetup;
      relay_->configure("", "", "");
    }
  }
  publish();
  if (!down) syncSplitDNS(true);  // still up: the names go on working as before
  return down;
}

Status App::refreshLocked() {
  client::LocalState c;
  std::string phase;
  bool have = false;
  std::string key;
  bool wasFailing = false;
  {
    std::lock_guard lock(mu_);
    if (!state_ || phase_ == kPhaseConnecting || phase_ == kPhaseDisconnecting || busy_) return {};
    c = *state_;
    phase = phase_;
    have = haveApplied_;
    key = appliedKey_;
    wasFailing = !syncError_.empty();
  }

  std::vector<std::string> endpoints = endpointsFor(c);
  types::RegisterRequest request = client::SyncRequest(c);
  request.Endpoints = endpoints;
  auto answer = client::NewAPI(c.ControlURL).Register(request);
  if (!answer) {
    // Once when it starts failing, not on every heartbeat while it does.
    if (!wasFailing) logLine("heartbeat: registration failed: " + answer.error().message());
    {
      std::lock_guard lock(mu_);
      syncError_ = humanize(answer.error());
    }
    publish();
    return std::unexpected(answer.error());
  }
  if (wasFailing) logLine("heartbeat: registration works again");
  types::RegisterResponse& r = *answer;

  if (!r.Token.empty()) c.Token = r.Token;
  if (r.User && !r.User->Username.empty()) {
    c.Username = r.User->Username;
    c.DisplayName = r.User->DisplayName;
  }

  const bool relayChanged = client::applyRelay(c, r);
  bool save = (r.Network && r.Network->ID != c.NetworkID) || r.Device.VirtualIP != c.VirtualIP || relayChanged ||
              endpoints != c.Endpoints || c.Token != savedToken() || c.Username != savedUser();

  if (endpoints != c.Endpoints) logLine("this device now registered at " + endpointList(endpoints));
  c.VirtualIP = r.Device.VirtualIP;
  c.Endpoints = endpoints;
  if (r.Network) {
    c.NetworkID = r.Network->ID;
    c.NetworkName = r.Network->Name;
    c.NetworkRole = r.Network->Role;
    c.NetworkPersonal = r.Network->Personal;
  }

  {
    std::lock_guard lock(mu_);
    networks_ = r.Networks;
  }

  if (save) {
    Status saved = client::SaveState(dir_, c);
    if (!saved) {
      {
        std::lock_guard lock(mu_);
        syncError_ = humanize(saved.error());
      }
      publish();
      return saved;
    }
  }

  std::string newKey = tunnelConfigKey(c, r.Peers);
  std::string message;
  if (phase == kPhaseConnected && (!have || newKey != key)) {
    logLine("heartbeat: the peers changed, applying the tunnel for " + wg::peerCount(r.Peers.size()));
    if (Status done = reapplyLocked(c, r.Peers); done) {
      have = true;
      key = newKey;
    } else {
      logLine("heartbeat: the tunnel was not applied, disconnected: " + done.error().message());
      phase = kPhaseDisconnected;
      have = false;
      key.clear();
      message = humanize(done.error());
    }
  }
  // The relay is reached through the tunnel's socket: it is held only while connected.
  syncRelay(phase == kPhaseConnected ? &c : nullptr, r.Peers);
  return finishRefresh(std::move(c), std::move(r.Peers), phase, have, key, message);
}

// Sets busy_ and leaves it set on success and on failure; finishRefresh clears it. The
// configuration file is written first, and if that fails the tunnel is not touched.
Status App::reapplyLocked(const client::LocalState& state, const std::vector<types::Peer>& peers) {
  {
    std::lock_guard lock(mu_);
    busy_ = true;
    busyText_ = "正在同步新设备…";
  }
  publish();
  wg::InterfaceConfig config = interfaceConfig(state, peers);
  Status done = wg::WriteQuickConfig(config.ConfPath, config);
  if (done) done = tunnel_->Apply(config);
  return done;
}

Status App::finishRefresh(client::LocalState state, std::vector<types::Peer> peers, const std::string& phase,
                          bool haveApplied, const std::string& appliedKey, const std::string& message) {
  bool dropped = false;
  auto list = peerList(std::move(peers));
  {
    std::lock_guard lock(mu_);
    if (phase_ == kPhaseConnecting || phase_ == kPhaseDisconnecting) {
      // Another action has taken over; its outcome wins over this refresh's.
      busy_ = false;
      busyText_.clear();
      dropped = true;
    } else {
      // A refresh that brought nothing new keeps the installed records, so that readers that
      // kept what they made from them (the panel's status text) see that nothing changed.
      if (!state_ || *state_ != state) state_ = std::make_shared<const client::LocalState>(std::move(state));
      if (*peers_ != *list) list.swap(peers_);  // the old list is freed outside the lock
      phase_ = phase;
      haveApplied_ = haveApplied;
      appliedKey_ = appliedKey;
      busy_ = false;
      busyText_.clear();
      if (!message.empty()) actionError_ = message;
      syncError_.clear();
    }
  }
  publish();
  if (!dropped) {
    bindFiles();
    syncSplitDNS();  // a tunnel that could not be applied is down: so is the rule
  }
  if (dropped || message.empty()) return {};
  return err(message);
}

}  // namespace korvane::app
