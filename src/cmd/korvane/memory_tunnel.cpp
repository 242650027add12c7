/*
 * Holds the last applied configuration as its only state: Apply replaces it, Teardown empties it,
 * and Running checks for it and the name.
 */
#include "cmd/korvane/memory_tunnel.h"

namespace korvane::cmd {

Status MemoryTunnel::Apply(const wg::InterfaceConfig& config) {
  std::lock_guard lock(mu_);
  config_ = config;
  return {};
}

bool MemoryTunnel::Running(const std::string& name) {
  std::lock_guard lock(mu_);
  return config_.has_value() && name == app::kTunnelName;
}

Status MemoryTunnel::Teardown(const std::string&) {
  std::lock_guard lock(mu_);
  config_.reset();
  return {};
}

}  // namespace korvane::cmd
