/*
 * Forwards the Tunnel interface to the userspace engine's free functions through one stateless
 * object that the whole process shares.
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
  // An empty name stands for kTunnelName here, while Running passes its name on unchanged.
  Status Teardown(const std::string& name) override { return wg::Teardown(name.empty() ? kTunnelName : name); }
};

}  // namespace

std::shared_ptr<Tunnel> systemTunnel() {
  static const std::shared_ptr<Tunnel> tunnel = std::make_shared<SystemTunnel>();
  return tunnel;
}

}  // namespace korvane::app
