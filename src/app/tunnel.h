// The seam between the connection controller and the tunnel driver: bring the tunnel to a
// configuration, ask whether it runs, remove it. Implementations must be thread-safe; the
// controller calls them from its long actions with no lock of its own held except `action`.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wg/backend.h"
#include "wg/config.h"
#include "wg/split_dns.h"

namespace korvane::app {

// The one tunnel the controller drives.
inline constexpr const char* kTunnelName = "korvane0";

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Brings the tunnel to exactly this configuration, creating it when it does not run; blocks
  // until done.
  virtual Status Apply(const wg::InterfaceConfig& config) = 0;
  // Whether the tunnel of that name is up in this process.
  virtual bool Running(const std::string& name) = 0;
  // Removes that tunnel; removing one that does not run is not an error.
  virtual Status Teardown(const std::string& name) = 0;
  // STUN through the tunnel's own UDP socket (wg::EngineDevice::sendRaw): a tunnel without
  // one refuses and ignores.
  virtual Status SendRaw(std::string_view to, std::span<const std::uint8_t> datagram);
  virtual void SetStunHandler(wg::StunHandler handler);
  // Peers reached through the relay (wg::EngineDevice::setRelayChannels, injectDatagram).
  virtual Status SetRelayChannels(std::vector<wg::RelayChannel> channels);
  virtual void InjectDatagram(std::span<const std::uint8_t> datagram, std::string_view from);
  // The relays' hosts (wg::EngineDevice::setRelayHosts); a tunnel without the means ignores them.
  virtual Status SetRelayHosts(std::vector<std::string> hosts);
  // How the system's resolver is told to send the mesh suffix to the responder while this
  // tunnel runs; none for a tunnel that changes nothing on the system (the default).
  virtual std::shared_ptr<wg::SplitDns> SplitDNS();
};

// The tunnel of this computer, driven by the in-process engine.
std::shared_ptr<Tunnel> systemTunnel();

}  // namespace korvane::app
