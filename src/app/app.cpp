/*
 * Builds the controller from the saved device state and hands out what its fields hold. New
 * creates the App, links the tunnel's STUN handler to it and installs the saved state if that is
 * complete. Readers take mu_ briefly and leave with a copy or a shared pointer. Code that changes
 * fields does so under mu_ and then calls publish, which numbers a snapshot and offers it to
 * subscribers after the lock is released.
 */
#include "app/app.h"

#include "reach/server_url.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "app/control_url.h"
#include "meshdns/dns.h"
#include "platform/system.h"

namespace korvane::app {

// Trimming comes before the suffix test, so "mini.local " becomes "mini". A failed lookup, a blank
// name and a bare ".local" all end in the fallback.
std::string suggestedName(const Result<std::string>& hostName) {
  static const std::string kFallback = "这台电脑";
  if (!hostName) return kFallback;
  std::string name(trimSpace(*hostName));
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  return name.empty() ? kFallback : name;
}

std::string suggestedName() { return suggestedName(platform::hostName()); }

// Members initialise in declaration order, so tunnel_ and soon_ must stay declared before mapping_
// and relay_, whose callbacks copy them. The callbacks hold those shared pointers and not `this`,
// so a late call cannot reach a destroyed App.
App::App(PrivateTag, std::string dir, std::shared_ptr<Tunnel> tunnel, DiscoverFunc discover, Clock now,
         Duration onlineFor, Duration heartbeat, bool mock, ControlIPsFunc controlIPs)
    : dir_(dir.empty() ? client::DefaultStateDir() : std::move(dir)),
      tunnel_(tunnel ? std::move(tunnel) : systemTunnel()),
      discover_(std::move(discover)),
      now_(std::move(now)),
      onlineFor_(onlineFor > Duration::zero() ? onlineFor : kDefaultOnlineFor),
      heartbeat_(heartbeat > Duration::zero() ? heartbeat : kDefaultHeartbeat),
      mock_(mock),
      suggested_(suggestedName()),
      platform_(platform::osName()),
      wgInstalled_(true),
      controlIPs_(std::move(controlIPs)),
      mapping_(std::make_shared<PublicMapping>(
          [tunnel = tunnel_](std::string_view to, std::span<const std::uint8_t> datagram) {
            return tunnel->SendRaw(to, datagram);
          })),
      relay_(std::make_shared<RelayLink>(RelayLink::Tunnel{
          [tunnel = tunnel_](std::string_view to, std::span<const std::uint8_t> d) { return tunnel->SendRaw(to, d); },
          [tunnel = tunnel_](std::vector<wg::RelayChannel> channels) {
            return tunnel->SetRelayChannels(std::move(channels));
          },
          [tunnel = tunnel_](std::span<const std::uint8_t> d, std::string_view from) {
            tunnel->InjectDatagram(d, from);
          },
          [soon = soon_] { soon->ask(); }})) {}

App::~App() = default;

std::shared_ptr<App> App::New(std::string dir, std::shared_ptr<Tunnel> tunnel, DiscoverFunc discover, Clock now,
                              Duration onlineFor, Duration heartbeat, bool mock, ControlIPsFunc controlIPs) {
  auto app = std::make_shared<App>(PrivateTag{}, std::move(dir), std::move(tunnel), std::move(discover),
                                   std::move(now), onlineFor, heartbeat, mock, std::move(controlIPs));
  // STUN answers arrive on the tunnel's socket; an App that is gone takes none.
  app->tunnel_->SetStunHandler([mapping = std::weak_ptr<PublicMapping>(app->mapping_),
                                relay = std::weak_ptr<RelayLink>(app->relay_)](std::span<const std::uint8_t> message,
                                                                              const std::string& from) {
    // Both get each message. The captures are weak because mapping_ and relay_ hold the tunnel
    // themselves; strong ones kept by the tunnel would form a cycle that is never freed.
    if (auto m = mapping.lock()) m->received(message, from);
    if (auto r = relay.lock()) r->received(message, from);
  });
  auto saved = client::LoadState(app->dir_);
  // A missing token does not count as signed out here; the actions that need one test for it
  // themselves.
  if (!saved || saved->DeviceID.empty() || saved->PublicKey.empty() || saved->PrivateKey.empty()) {
    return app;  // signed out
  }
  // The session token proves the user to the control plane; should any answer quote it, the
  // log (which the panel shows) still does not.
  hideInLog(saved->Token, HideFor::kSession);
  // Nobody else holds the new App yet; the lock keeps the field discipline uniform.
  bool running = app->tunnel_->Running(kTunnelName);
  std::lock_guard lock(app->mu_);
  app->state_ = std::make_shared<const client::LocalState>(std::move(*saved));
  // The tunnel may already be up at start-up. haveApplied_ stays false, as this App has not
  // applied a configuration to it.
  app->phase_ = running ? kPhaseConnected : kPhaseDisconnected;
  return app;
}

std::shared_ptr<const client::LocalState> App::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<types::Peer> App::Peers() const { return *SharedPeers(); }

std::shared_ptr<const std::vector<types::Peer>> App::SharedPeers() const {
  std::lock_guard lock(mu_);
  return peers_;
}

// Also called with mu_ held, so an injected clock must not call back into methods that lock it.
Time App::clock() const { return now_ ? now_() : systemNow(); }

app::Snapshot App::snapshotLocked(bool withRows) const {
  app::Snapshot s;
  s.Phase = phase_;
  s.Busy = busy_;
  s.BusyText = busyText_;
  if (state_) {
    s.DeviceName = state_->Name;
    s.Username = state_->Username;
    s.DisplayName = state_->DisplayName;
    s.VirtualIP = state_->VirtualIP;
    s.ControlURL = state_->ControlURL;
    s.NetworkName = state_->NetworkName;
    s.NetworkRole = state_->NetworkRole;
    s.NetworkPersonal = state_->NetworkPersonal;
  }
  s.SuggestedName = suggested_;
  s.DefaultControlURL = DefaultControlURL();
  if (withRows) s.Peers = buildPeerViews(*peers_, clock(), onlineFor_);
  // Counts the rows built just above, so without rows the result is 0.
  s.OnlinePeers = static_cast<int>(std::count_if(s.Peers.begin(), s.Peers.end(), [](const PeerView& v) { return v.Online; }));
  s.Error = actionError_;
  s.SyncError = syncError_;
  s.Hint = kHint;
  s.Platform = platform_;
  s.WireGuardInstalled = wgInstalled_;
  s.MockTunnel = mock_;
  s.Version = kVersion;
  s.InviteCode = inviteCode_;
  s.Networks = networks_;
  return s;
}

app::Snapshot App::Snapshot() const {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

App::StatusInputs App::statusInputs() const {
  StatusInputs in;
  std::shared_ptr<meshdns::Server> dns;
  {
    std::lock_guard lock(mu_);
    in.head = snapshotLocked(false);
    in.peers = peers_;
    in.state = state_;
    in.now = clock();
    in.onlineFor = onlineFor_;
    in.controlIPs = routeInputs_.controlIPs;
    in.localNetworks = routeInputs_.localNetworks;
    dns = dns_;
    in.systemDns = systemDns_;
  }
  // Asked after mu_ is released; the copied pointer keeps the responder alive even if a log-out
  // drops dns_ meanwhile.
  in.dnsAddr = dns ? dns->Addr() : std::string();
  in.relayServer = relay_->server();
  if (!in.relayServer.empty() && in.state) {
    auto url = reach::parseServerUrl(in.state->RelayURL);
    in.relayHost = url ? url->host : in.relayServer;
  }
  in.relayedPeers = relay_->channelPeers();
  return in;
}

void App::publish() {
  app::Snapshot snap;
  std::vector<std::shared_ptr<SnapshotQueue>> subs;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    snap = snapshotLocked();
    subs = subs_;
    // Numbered under the same lock as the copy, so a higher number means a later state. If one
    // thread takes 7 and another 8, 8 may be offered first; the number shows that 7 is older.
    seq = ++publishSeq_;
  }
  for (const auto& q : subs) q->offer(seq, snap);
}

Subscription App::Subscribe() {
  auto q = std::make_shared<SnapshotQueue>();
  {
    std::lock_guard lock(mu_);
    subs_.push_back(q);
  }
  std::weak_ptr<App> weak = weak_from_this();
  std::weak_ptr<SnapshotQueue> weakQ = q;
  // Weak pointers let this run after the App is gone, and a second call finds nothing to erase.
  // Without a cancel, subs_ keeps the queue alive. A publish that copied the list earlier may
  // still deliver once.
  auto cancel = [weak, weakQ] {
    auto app = weak.lock();
    auto queue = weakQ.lock();
    if (!app || !queue) return;
    std::lock_guard lock(app->mu_);
    auto it = std::find(app->subs_.begin(), app->subs_.end(), queue);
    if (it != app->subs_.end()) app->subs_.erase(it);
  };
  return Subscription{std::move(q), std::move(cancel)};
}

// The caller must not hold mu_, which is locked here and again in publish. phase_ is left alone,
// so a caller that changed it must set it right itself.
Error App::fail(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    busyText_.clear();
    actionError_ = message;
  }
  publish();
  return Error(message);
}

}  // namespace korvane::app
