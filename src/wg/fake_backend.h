// A backend for the driver's tests: a TUN device and an engine that only record what they are
// asked (the engine keeps the last set text it took and answers get with counters the test
// chooses), over the given network settings. Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wg/backend.h"

namespace korvane::wg::testing {

struct FakeWorld {
  std::mutex mu;
  // Guarded by mu:
  std::vector<std::string> created;  // adapter names, in order
  int tunCloses = 0;
  int engineCloses = 0;
  std::vector<std::string> sets;  // every set text taken, in order
  std::optional<std::string> failTun;
  std::optional<std::string> failUp;
  std::optional<std::string> refuseSetContaining;  // a set text with this in it is refused
  std::string getText = "errno=0\n";
  std::function<void()> onGone;  // the last engine's device-gone callback
  std::vector<std::vector<std::string>> relayHosts;  // every relay host list an engine took

  std::string lastSet() {
    std::lock_guard lock(mu);
    return sets.empty() ? std::string() : sets.back();
  }
};

class FakeTun final : public engine::TunDevice {
 public:
  FakeTun(std::shared_ptr<FakeWorld> w, std::string name) : w_(std::move(w)), name_(std::move(name)) {}
  std::string name() const override { return name_; }
  int mtu() const override { return 1280; }
  Result<std::size_t> read(std::span<std::span<std::uint8_t>>, std::span<std::size_t>, std::size_t) override {
    return err("closed");
  }
  Status write(std::span<const std::span<const std::uint8_t>>) override { return {}; }
  void close() override {
    std::lock_guard lock(w_->mu);
    ++w_->tunCloses;
  }

 private:
  std::shared_ptr<FakeWorld> w_;
  std::string name_;
};

class FakeEngine final : public EngineDevice {
 public:
  explicit FakeEngine(std::shared_ptr<FakeWorld> w) : w_(std::move(w)) {}
  Status up() override {
    std::lock_guard lock(w_->mu);
    if (w_->failUp) return err(*w_->failUp);
    return {};
  }
  Status set(std::string_view text) override {
    std::lock_guard lock(w_->mu);
    if (w_->refuseSetContaining && text.find(*w_->refuseSetContaining) != std::string_view::npos) {
      return err("invalid allowed ip", 22);
    }
    w_->sets.emplace_back(text);
    return {};
  }
  Result<std::string> get() override {
    std::lock_guard lock(w_->mu);
    return w_->getText;
  }
  void close() override {
    std::lock_guard lock(w_->mu);
    ++w_->engineCloses;
  }
  Status setRelayHosts(const std::vector<std::string>& hosts) override {
    std::lock_guard lock(w_->mu);
    w_->relayHosts.push_back(hosts);
    return {};
  }

 private:
  std::shared_ptr<FakeWorld> w_;
};

inline Backend fakeBackend(std::shared_ptr<FakeWorld> w, std::shared_ptr<NetworkSettings> settings) {
  Backend b;
  b.createTun = [w](const std::string& name, int mtu) -> Result<std::shared_ptr<engine::TunDevice>> {
    std::lock_guard lock(w->mu);
    if (mtu != 1280) return err("unexpected MTU " + std::to_string(mtu));
    if (w->failTun) return err(*w->failTun);
    w->created.push_back(name);
    return std::shared_ptr<engine::TunDevice>(std::make_shared<FakeTun>(w, name));
  };
  b.createEngine = [w](std::shared_ptr<engine::TunDevice>,
                       std::function<void()> onGone) -> Result<std::unique_ptr<EngineDevice>> {
    std::lock_guard lock(w->mu);
    w->onGone = std::move(onGone);
    return std::unique_ptr<EngineDevice>(std::make_unique<FakeEngine>(w));
  };
  b.settings = std::move(settings);
  return b;
}

}  // namespace korvane::wg::testing
