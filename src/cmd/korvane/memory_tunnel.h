// A tunnel kept only in memory, for development and the panel's browser tests: it takes every
// configuration and reports itself up, but touches no network device. The App reports it to the
// page as a mock tunnel. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/tunnel.h"

namespace korvane::cmd {

class MemoryTunnel final : public app::Tunnel {
 public:
  Status Apply(const wg::InterfaceConfig& config) override;
  bool Running(const std::string& name) override;
  Status Teardown(const std::string& name) override;

 private:
  std::mutex mu_;
  std::optional<wg::InterfaceConfig> config_;  // guarded by mu_; set while "up"
};

}  // namespace korvane::cmd
