/*
 * Connects the Tunnel interface to the in-process engine and gives its optional operations their
 * defaults. SystemTunnel keeps no state: its methods forward to functions in wg, so the tunnel's
 * state lives there. Callers get it through systemTunnel, while other implementations inherit the
 * defaults for what they cannot do.
 */
#include "app/tunnel.h"

#include "wg/userspace.h"

namespace korvane::app {
namespace {

// The in-process engine of the tunnel driver.
class SystemTunnel final : public Tunnel {
 public:
  Status Apply(const wg::InterfaceConfig& config) override { return wg::Apply(config); }
  bool Running(const std::string& name) override { return wg::TunnelRunning(name); }
  // An empty name stands for kTunnelName here; Running passes its name on as given.
  Status Teardown(const std::string& name) override { return wg::Teardown(name.empty() ? kTunnelName : name); }
  Status SendRaw(std::string_view to, std::span<const std::uint8_t> datagram) override {
    return wg::TunnelSendRaw(to, datagram);
  }
  void SetStunHandler(wg::StunHandler handler) override { wg::SetTunnelStunHandler(std::move(handler)); }
  Status SetRelayChannels(std::vector<wg::RelayChannel> channels) override {
    return wg::SetTunnelRelayChannels(std::move(channels));
  }
  void InjectDatagram(std::span<const std::uint8_t> datagram, std::string_view from) override {
    wg::TunnelInjectDatagram(datagram, from);
  }
  Status SetRelayHosts(std::vector<std::string> hosts) override { return wg::SetTunnelRelayHosts(std::move(hosts)); }
  std::shared_ptr<wg::SplitDns> SplitDNS() override { return wg::systemSplitDns(); }
};

}  // namespace

Status Tunnel::SendRaw(std::string_view, std::span<const std::uint8_t>) { return err("this tunnel has no socket to share"); }

void Tunnel::SetStunHandler(wg::StunHandler) {}

Status Tunnel::SetRelayChannels(std::vector<wg::RelayChannel> channels) {
  // Clearing the channels succeeds, as a tunnel without a relay already has none; only a non-empty
  // list is refused.
  if (channels.empty()) return {};
  return err("this tunnel cannot reach peers through a relay");
}

void Tunnel::InjectDatagram(std::span<const std::uint8_t>, std::string_view) {}

Status Tunnel::SetRelayHosts(std::vector<std::string>) { return {}; }

std::shared_ptr<wg::SplitDns> Tunnel::SplitDNS() { return nullptr; }

std::shared_ptr<Tunnel> systemTunnel() {
  // Built on the first call, which C++ makes thread-safe, and then shared by all callers.
  static const std::shared_ptr<Tunnel> tunnel = std::make_shared<SystemTunnel>();
  return tunnel;
}

}  // namespace korvane::app
