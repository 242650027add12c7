/*
 * Stands in for the real tunnel by keeping an up/down flag, a record of the calls it received and
 * the errors it should return. The controller drives it through the Tunnel methods while the test
 * sets hooks and failures and reads the record, all under one mutex. Hooks are copied under the
 * lock and run outside it, so they may call the fake themselves.
 */
#include "app/testing/fake_tunnel.h"

namespace korvane::app::testing {

// The error is read after the hook has run, so a hook can decide the outcome of this very call.
// The config is recorded before the error check: failed attempts count in applyCount() and last(),
// but leave the up/down flag unchanged.
Status FakeTunnel::Apply(const wg::InterfaceConfig& config) {
  std::function<void(const wg::InterfaceConfig&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = applyHook_;
  }
  if (hook) hook(config);
  std::lock_guard lock(mu_);
  applied_.push_back(config);
  if (applyError_) return err(*applyError_);
  up_ = true;
  return {};
}

// Each query is counted, whatever name it asks about; only kTunnelName can be reported as up.
bool FakeTunnel::Running(const std::string& name) {
  std::lock_guard lock(mu_);
  ++running_;
  return up_ && name == kTunnelName;
}

Status FakeTunnel::Teardown(const std::string&) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = teardownHook_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  ++teardowns_;
  // A failed teardown is counted but leaves the tunnel up, so Running() still reports it.
  if (teardownError_) return err(*teardownError_);
  up_ = false;
  return {};
}

void FakeTunnel::failApply(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  applyError_ = std::move(message);
}

void FakeTunnel::failTeardown(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  teardownError_ = std::move(message);
}

void FakeTunnel::setRunning(bool up) {
  std::lock_guard lock(mu_);
  up_ = up;
}

void FakeTunnel::setApplyHook(std::function<void(const wg::InterfaceConfig&)> hook) {
  std::lock_guard lock(mu_);
  applyHook_ = std::move(hook);
}

void FakeTunnel::setSplitDns(std::shared_ptr<wg::SplitDns> dns) {
  std::lock_guard lock(mu_);
  splitDns_ = std::move(dns);
}

std::shared_ptr<wg::SplitDns> FakeTunnel::SplitDNS() {
  std::lock_guard lock(mu_);
  return splitDns_;
}

Status FakeTunnel::SetRelayHosts(std::vector<std::string> hosts) {
  std::lock_guard lock(mu_);
  relayHosts_.push_back(std::move(hosts));
  return {};
}

std::vector<std::vector<std::string>> FakeTunnel::relayHosts() const {
  std::lock_guard lock(mu_);
  return relayHosts_;
}

void FakeTunnel::setTeardownHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  teardownHook_ = std::move(hook);
}

std::vector<wg::InterfaceConfig> FakeTunnel::applied() const {
  std::lock_guard lock(mu_);
  return applied_;
}

int FakeTunnel::applyCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(applied_.size());
}

int FakeTunnel::runningCount() const {
  std::lock_guard lock(mu_);
  return running_;
}

int FakeTunnel::teardownCount() const {
  std::lock_guard lock(mu_);
  return teardowns_;
}

std::optional<wg::InterfaceConfig> FakeTunnel::last() const {
  std::lock_guard lock(mu_);
  if (applied_.empty()) return std::nullopt;
  return applied_.back();
}

// Midnight UTC of a fixed day plus eight hours, so each test starts from the same instant.
FakeClock::FakeClock() {
  using namespace std::chrono;
  set(Time(sys_days(year(2026) / 12 / 15).time_since_epoch()) + hours(8));
}

}  // namespace korvane::app::testing
