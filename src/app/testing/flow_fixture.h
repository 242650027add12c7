// The controller against the loopback control plane, a recording tunnel and a hand-moved clock:
// one App in a fresh data folder, with endpoint discovery and the control-plane address lookup
// replaced so nothing leaves the machine.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/state.h"
#include "app/app.h"
#include "app/testing/fake_control_plane.h"
#include "app/testing/fake_tunnel.h"
#include "platform/test_temp_dir.h"

namespace korvane::app::testing {

class FlowTest : public ::testing::Test {
 protected:
  FlowTest() : cp(clock.fn()) {
    cp.addAccount("lin", "pw-lin", "Lin");
    cp.addAccount("mei", "pw-mei", "Mei");
    app = newApp();
  }

  std::shared_ptr<App> newApp() {
    return App::New(dir.str(), tunnel, [this](int port) { return discover(port); }, clock.fn(), Duration::zero(),
                    Duration::zero(), false, [] { return std::vector<std::string>{"198.51.100.1"}; });
  }

  std::vector<std::string> discover(int port) {
    std::lock_guard lock(endpointsMu);
    std::vector<std::string> out;
    for (const auto& host : hosts) out.push_back(host + ":" + std::to_string(port));
    return out;
  }
  void setHosts(std::vector<std::string> h) {
    std::lock_guard lock(endpointsMu);
    hosts = std::move(h);
  }

  Status signInLin() { return app->signIn("studio", "lin", "pw-lin", cp.url(), "", false); }

  // Another computer in lin's own network.
  std::string addLinPeer(const std::string& name, std::vector<std::string> endpoints = {"203.0.113.5:51820"},
                         std::string key = "") {
    types::Peer p;
    p.Name = name;
    p.PublicKey = key.empty() ? "key-" + name : key;
    p.Endpoints = std::move(endpoints);
    p.LastSeenAt = clock.now();
    p.Account = "lin";
    p.DisplayName = "Lin";
    return cp.addPeer(p, cp.personalNetwork("lin"));
  }

  std::string stateFile() const { return dir.file("state.json"); }
  Result<client::LocalState> saved() const { return client::LoadState(dir.str()); }

  FakeClock clock;
  FakeControlPlane cp;
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
  platform::testing::TempDir dir;
  std::mutex endpointsMu;
  std::vector<std::string> hosts = {"192.0.2.10"};
  std::shared_ptr<App> app;
};

}  // namespace korvane::app::testing
