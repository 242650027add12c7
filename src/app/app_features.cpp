// The optional features (mesh DNS, exit node, advertised subnets) and the mesh DNS responder.
#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/text.h"
#include "app/app.h"
#include "app/text.h"
#include "meshdns/dns.h"
#include "meshdns/ip_text.h"
#include "platform/system.h"
#include "wg/split_dns.h"

namespace korvane::app {

static_assert(std::string_view(wg::kSplitDnsNamespace) == meshdns::kSuffix);

Error errFeature(std::string message) { return Error(std::move(message), kFeatureErrorCode); }
bool isFeatureError(const Error& e) { return e.code() == kFeatureErrorCode; }

namespace {

// Sharing this computer's connection needs the NAT and forwarding of a system where the
// client runs for real; elsewhere it is refused up front.
bool canProvideExit() { return platform::osName() == "linux"; }

}  // namespace

namespace {

// The control plane's own limit on one device's subnets.
constexpr std::size_t kMaxAdvertise = wg::kMaxPeerRoutes;

// The subnets as the control plane and the tunnel will take them: blanks around each entry
// and empty entries dropped, each checked. The first bad one is named in the error.
Result<std::vector<std::string>> checkedAdvertise(const std::vector<std::string>& advertise) {
  std::vector<std::string> out;
  for (const auto& raw : advertise) {
    std::string entry(trimSpace(raw));
    if (entry.empty()) continue;
    if (std::string why = wg::advertiseRefusal(entry); !why.empty()) return std::unexpected(errFeature(why));
    out.push_back(std::move(entry));
  }
  if (out.size() > kMaxAdvertise) {
    return std::unexpected(errFeature("最多只能广播 " + std::to_string(kMaxAdvertise) + " 个网段。"));
  }
  return out;
}

// The control plane answered the registration with a refusal of the request itself (not an
// outage, not a tunnel failure): the settings just sent are what it did not take.
bool refusedByControlPlane(const Error& e) {
  const std::string& text = e.message();
  return text.find("sync failed") != std::string::npos && text.find("bad request") != std::string::npos;
}

}  // namespace

Status App::SetFeatures(bool magicDNS, bool provideExit, const std::string& useExit,
                        const std::vector<std::string>& advertise) {
  if (provideExit && !canProvideExit()) {
    return std::unexpected(errFeature("当前系统不能把本机设为出口或广播子网。请在 Linux 或Quorvi上开启。"));
  }
  // Checked before anything is stored: a bad entry must not outlive a restart in state.json
  // while the tunnel is down because of it.
  auto subnets = checkedAdvertise(advertise);
  if (!subnets) return std::unexpected(subnets.error());
  std::shared_ptr<const client::LocalState> old;
  bool wasConnected = false;
  {
    std::lock_guard action(action_);
    client::LocalState c;
    {
      std::lock_guard lock(mu_);
      if (!state_) return std::unexpected(errFeature("请先登录"));
      old = state_;
      wasConnected = phase_ == kPhaseConnected;
      c = *state_;
      c.MagicDNS = magicDNS;
      c.ProvideExit = provideExit;
      c.UseExit = std::string(trimSpace(useExit));
      c.Advertise = std::move(*subnets);
      state_ = std::make_shared<const client::LocalState>(c);
    }
    // Held through the save so that no heartbeat installs or saves an older copy meanwhile.
    if (Status saved = client::SaveState(dir_, c); !saved) return saved;
  }
  // The connect that follows tells the system resolver, once the tunnel is up.
  syncResponder();
  Status connected = Connect();
  if (connected || !refusedByControlPlane(connected.error())) return connected;
  return std::unexpected(restoreFeatures(std::move(old), wasConnected, connected.error()));
}

Error App::restoreFeatures(std::shared_ptr<const client::LocalState> old, bool wasConnected, const Error& refusal) {
  std::string message = "控制面没有接受新的设置（" + refusalReason(refusal) + "），已恢复原来的设置。";
  {
    std::lock_guard action(action_);
    client::LocalState c;
    {
      std::lock_guard lock(mu_);
      if (!state_) return errFeature(message);  // signed out meanwhile: nothing to restore into
      // The connect may have installed a newer registration; only the choices go back.
      c = *state_;
      c.MagicDNS = old->MagicDNS;
      c.ProvideExit = old->ProvideExit;
      c.UseExit = old->UseExit;
      c.Advertise = old->Advertise;
      state_ = std::make_shared<const client::LocalState>(c);
    }
    if (Status saved = client::SaveState(dir_, c); !saved) {
      message = "控制面没有接受新的设置（" + refusalReason(refusal) + "），原来的设置也没能保存：" + saved.error().message();
    }
  }
  syncResponder();
  if (wasConnected) {
    (void)Connect();
  } else {
    syncSplitDNS();
  }
  {
    std::lock_guard lock(mu_);
    actionError_ = message;
  }
  publish();
  return errFeature(message);
}

Status App::SetRouteConsent(const std::string& peerID, bool allow) {
  if (peerID.empty()) return std::unexpected(errFeature("没有指明是哪台设备。"));
  std::lock_guard action(action_);
  client::LocalState c;
  std::shared_ptr<const client::LocalState> old;
  std::shared_ptr<const std::vector<types::Peer>> peers;
  bool connected = false;
  {
    std::lock_guard lock(mu_);
    if (!state_) return std::unexpected(errFeature("请先登录"));
    old = state_;
    peers = peers_;
    connected = phase_ == kPhaseConnected && !busy_;
    c = *state_;
  }
  auto& ids = c.RouteConsent;
  const auto at = std::find(ids.begin(), ids.end(), peerID);
  if (allow && at == ids.end()) {
    if (std::none_of(peers->begin(), peers->end(), [&](const types::Peer& p) { return p.ID == peerID; })) {
      return std::unexpected(errFeature("网络里没有这台设备。"));
    }
    ids.push_back(peerID);
  } else if (!allow && at != ids.end()) {
    ids.erase(at);
  } else {
    return {};  // already as asked
  }
  if (Status saved = client::SaveState(dir_, c); !saved) return saved;
  {
    std::lock_guard lock(mu_);
    state_ = std::make_shared<const client::LocalState>(c);
  }
  publish();
  if (!connected) return {};  // the next connect applies it

  Status done = reapplyLocked(c, *peers);
  std::string message;
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    busyText_.clear();
    if (done) {
      haveApplied_ = true;
      appliedKey_ = tunnelConfigKey(c, *peers);
    } else {
      message = humanize(done.error());
      phase_ = kPhaseDisconnected;
      haveApplied_ = false;
      appliedKey_.clear();
      actionError_ = message;
    }
  }
  publish();
  syncSplitDNS();
  if (!done) return std::unexpected(Error(message));
  return {};
}

void App::syncDNS() {
  syncResponder();
  syncSplitDNS();
}

void App::syncResponder() {
  std::shared_ptr<const client::LocalState> state;
  std::shared_ptr<const std::vector<types::Peer>> peers;
  std::shared_ptr<meshdns::Server> dns;
  {
    std::lock_guard lock(mu_);
    state = state_;
    peers = peers_;
    dns = dns_;
  }

  if (!state || !state->MagicDNS) {
    {
      std::lock_guard lock(mu_);
      if (dns_ != dns) return;  // another call changed it meanwhile; it is in charge
      dns_.reset();
    }
    if (dns) (void)dns->Close();
    return;
  }

  if (!dns) {
    std::shared_ptr<meshdns::Server> fresh = meshdns::Server::New();
    if (!fresh->Listen()) return;  // no port at all: the feature stays on without a responder
    bool wanted = true;
    {
      std::lock_guard lock(mu_);
      if (!state_ || !state_->MagicDNS) {
        wanted = false;  // signed out or switched off meanwhile: a responder would outlive it
      } else if (dns_) {
        dns = dns_;  // another call started one first; use that
      } else {
        dns_ = fresh;
        dns = fresh;
      }
    }
    if (!wanted || dns != fresh) (void)fresh->Close();
    if (!wanted) return;
  }

  std::map<std::string, std::string> table;
  auto add = [&](const std::string& name, const std::string& ip) {
    if (meshdns::parseIp(ip)) table[name] = ip;  // a later entry of the same name wins
  };
  add(state->Name, state->VirtualIP);
  for (const auto& p : *peers) add(p.Name, p.VirtualIP);
  dns->Set(table);
}

void App::syncSplitDNS(bool tunnelCameUp) {
  std::shared_ptr<wg::SplitDns> split = tunnel_->SplitDNS();
  if (!split) return;  // a tunnel that changes nothing on the system
  std::lock_guard guard(splitMu_);
  if (splitQuit_) return;
  if (!splitSwept_) {
    split->sweep();
    splitSwept_ = true;
  }
  std::shared_ptr<meshdns::Server> dns;
  {
    std::lock_guard lock(mu_);
    if (state_ && state_->MagicDNS && phase_ == kPhaseConnected) dns = dns_;
  }
  const std::string want = dns ? dns->Addr() : std::string();
  if (want == splitServer_ && !tunnelCameUp) return;

  SystemDNS now;
  if (want.empty()) {
    if (!splitServer_.empty()) split->remove(kTunnelName);
  } else {
    wg::SplitDnsOutcome out = split->apply(kTunnelName, want);
    switch (out.kind) {
      case wg::SplitDnsOutcome::Kind::kSet: now.state = SystemDNS::State::kSet; break;
      case wg::SplitDnsOutcome::Kind::kNoResolver: now.state = SystemDNS::State::kNoResolver; break;
      case wg::SplitDnsOutcome::Kind::kFailed: now.state = SystemDNS::State::kFailed; break;
    }
    now.detail = std::move(out.detail);
    if (now.state == SystemDNS::State::kFailed) logLine("split DNS for .tsaly not set: " + now.detail);
  }
  // Remembered whatever the outcome, so the heartbeat does not try again every few seconds;
  // the next time the tunnel comes up does.
  splitServer_ = want;
  std::lock_guard lock(mu_);
  systemDns_ = std::move(now);
}

void App::Quit() {
  std::shared_ptr<wg::SplitDns> split = tunnel_->SplitDNS();
  if (!split) return;
  std::lock_guard guard(splitMu_);
  splitQuit_ = true;
  if (!splitServer_.empty()) split->remove(kTunnelName);
  splitServer_.clear();
  std::lock_guard lock(mu_);
  systemDns_ = {};
}

SystemDNS App::SystemDNSState() const {
  std::lock_guard lock(mu_);
  return systemDns_;
}

std::string App::DNSAddr() const {
  std::shared_ptr<meshdns::Server> dns;
  {
    std::lock_guard lock(mu_);
    dns = dns_;
  }
  return dns ? dns->Addr() : std::string();
}

}  // namespace korvane::app
