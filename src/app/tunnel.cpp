#include "app/tunnel.h"

namespace korvane::app {
namespace {

// Stands in until the engine-backed driver joins the build: the controller and the panel work,
// and a connect fails with a sentence that says why instead of pretending to be up.
class UnavailableTunnel final : public Tunnel {
 public:
  Status Apply(const wg::InterfaceConfig&) override {
    return err("the tunnel driver is not part of this build yet");
  }
  bool Running(const std::string&) override { return false; }
  Status Teardown(const std::string&) override { return {}; }
};

}  // namespace

std::shared_ptr<Tunnel> systemTunnel() {
  static const std::shared_ptr<Tunnel> tunnel = std::make_shared<UnavailableTunnel>();
  return tunnel;
}

}  // namespace korvane::app
