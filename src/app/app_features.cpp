// The optional features (mesh DNS, exit node, advertised subnets) and the mesh DNS responder.
#include <map>

#include "base/text.h"
#include "app/app.h"
#include "meshdns/dns.h"
#include "meshdns/ip_text.h"
#include "platform/system.h"

namespace korvane::app {

Error errFeature(std::string message) { return Error(std::move(message), kFeatureErrorCode); }
bool isFeatureError(const Error& e) { return e.code() == kFeatureErrorCode; }

namespace {

// Sharing this computer's connection needs the NAT and forwarding of a system where the
// client runs for real; elsewhere it is refused up front.
bool canProvideExit() { return platform::osName() == "linux"; }

}  // namespace

Status App::SetFeatures(bool magicDNS, bool provideExit, const std::string& useExit,
                        const std::vector<std::string>& advertise) {
  if (provideExit && !canProvideExit()) {
    return std::unexpected(errFeature("当前系统不能把本机设为出口或广播子网。请在 Linux 或Quorvi上开启。"));
  }
  {
    std::lock_guard action(action_);
    client::LocalState c;
    {
      std::lock_guard lock(mu_);
      if (!state_) return std::unexpected(errFeature("请先登录"));
      c = *state_;
      c.MagicDNS = magicDNS;
      c.ProvideExit = provideExit;
      c.UseExit = std::string(trimSpace(useExit));
      c.Advertise = advertise;  // as sent: the control plane judges the subnets
      state_ = std::make_shared<const client::LocalState>(c);
    }
    // Held through the save so that no heartbeat installs or saves an older copy meanwhile.
    if (Status saved = client::SaveState(dir_, c); !saved) return saved;
  }
  syncDNS();
  return Connect();
}

void App::syncDNS() {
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

std::string App::DNSAddr() const {
  std::shared_ptr<meshdns::Server> dns;
  {
    std::lock_guard lock(mu_);
    dns = dns_;
  }
  return dns ? dns->Addr() : std::string();
}

}  // namespace korvane::app
