// Test doubles for the edges the controller does not own: a tunnel that records what it is
// asked and fails on demand, and a clock the test moves by hand. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "app/tunnel.h"

namespace korvane::app::testing {

class FakeTunnel final : public Tunnel {
 public:
  Status Apply(const wg::InterfaceConfig& config) override;
  bool Running(const std::string& name) override;
  Status Teardown(const std::string& name) override;

  // The next calls fail with this text (nullopt: succeed again).
  void failApply(std::optional<std::string> message);
  void failTeardown(std::optional<std::string> message);
  // Marks the tunnel as up or down, as if another component had changed it.
  void setRunning(bool up);
  // Run at the start of each Apply / Teardown, outside the fake's lock (to look at the
  // controller mid-action, or to hold it there).
  void setApplyHook(std::function<void(const wg::InterfaceConfig&)> hook);
  void setTeardownHook(std::function<void()> hook);

  // The split DNS the controller gets (none unless set: the fake changes nothing on the system).
  void setSplitDns(std::shared_ptr<wg::SplitDns> dns);
  std::shared_ptr<wg::SplitDns> SplitDNS() override;
  Status SetRelayHosts(std::vector<std::string> hosts) override;
  // Every relay host list given, in order.
  std::vector<std::vector<std::string>> relayHosts() const;

  std::vector<wg::InterfaceConfig> applied() const;
  int applyCount() const;
  int runningCount() const;
  int teardownCount() const;
  std::optional<wg::InterfaceConfig> last() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::vector<wg::InterfaceConfig> applied_;
  std::optional<std::string> applyError_;
  std::optional<std::string> teardownError_;
  std::function<void(const wg::InterfaceConfig&)> applyHook_;
  std::function<void()> teardownHook_;
  std::shared_ptr<wg::SplitDns> splitDns_;
  std::vector<std::vector<std::string>> relayHosts_;
  bool up_ = false;
  int running_ = 0;
  int teardowns_ = 0;
};

// A hand-moved clock; starts at a fixed instant so relative-time texts are predictable.
class FakeClock {
 public:
  FakeClock();
  Time now() const { return Time(Duration(ns_.load())); }
  void advance(Duration d) { ns_.fetch_add(d.count()); }
  void set(Time t) { ns_.store(t.time_since_epoch().count()); }
  Clock fn() const {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> ns_;
};

}  // namespace korvane::app::testing
