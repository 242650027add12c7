// Cost of one heartbeat refresh on the client side with a large network: the registration
// round trip (request encoding, HTTP exchange, decoding 2,000 peers), the change test and, when
// the peer set changed, the rebuilt tunnel configuration. CPU time is the calling thread's own:
// the control plane answers from its own threads, so its work is not counted.
//
// Figures: a refresh with the peer set unchanged (must not touch the tunnel), against a refresh
// whose peer set changed (rebuilds, writes and applies the configuration) measured in the same
// run, and the bare configuration rebuild for the same peers.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/api.h"
#include "../bench_time.h"
#include "app/app.h"
#include "app/testing/fake_control_plane.h"
#include "app/testing/fake_tunnel.h"
#include "wg/config.h"

namespace {

using namespace korvane;
using bench::threadCpuMs;
using bench::wallMs;

struct Figures {
  std::vector<double> cpu, wall;
  void add(double c, double w) {
    cpu.push_back(c);
    wall.push_back(w);
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  static double p90(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() * 9 / 10];
  }
  void print(const char* what) const {
    std::printf("%-44s cpu median %7.3f ms  p90 %7.3f ms   wall median %7.3f ms\n", what, median(cpu), p90(cpu),
                median(wall));
  }
};

}  // namespace

int main(int argc, char** argv) {
  int peers = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 40;
  std::mt19937 rng(7);
  auto dir = std::filesystem::temp_directory_path() / ("korvane-heartbeat-bench-" + std::to_string(rng()));
  std::filesystem::create_directories(dir);

  app::testing::FakeClock clock;
  app::testing::FakeControlPlane cp(clock.fn());
  cp.addAccount("bench", "pw", "Bench");
  std::string net = cp.personalNetwork("bench");
  std::vector<std::string> ids;
  for (int i = 0; i < peers; ++i) {
    types::Peer p;
    p.Name = "peer-" + std::to_string(i);
    p.PublicKey = "pk" + std::to_string(i) + std::string(40, 'A');
    p.Endpoints = {"203.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":51820",
                   "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":51820"};
    p.LastSeenAt = clock.now();
    p.Account = "bench";
    p.DisplayName = "Bench";
    p.Routes = {"10." + std::to_string(100 + i % 100) + ".0.0/24"};
    ids.push_back(cp.addPeer(p, net));
  }
  auto tunnel = std::make_shared<app::testing::FakeTunnel>();
  auto app = app::App::New(
      dir.string(), tunnel, [](int port) { return std::vector<std::string>{"192.0.2.10:" + std::to_string(port)}; },
      clock.fn(), Duration::zero(), Duration::zero(), false, [] { return std::vector<std::string>{"198.51.100.1"}; });
  if (auto r = app->signIn("bench-pc", "bench", "pw", cp.url(), "", false); !r) {
    std::fprintf(stderr, "sign-in failed: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("heartbeat refresh, %d peers, %d rounds each (loopback control plane)\n", peers, rounds);

  // Warm up caches and connections.
  for (int i = 0; i < 3; ++i) (void)app->Refresh();

  Figures unchanged, changed, rebuild;
  int appliesBefore = tunnel->applyCount();
  for (int i = 0; i < rounds; ++i) {
    // The control plane reorders its answer every other time: still the same set.
    cp.setReverseOrder(i % 2 == 1);
    double c0 = threadCpuMs(), w0 = wallMs();
    auto r = app->Refresh();
    unchanged.add(threadCpuMs() - c0, wallMs() - w0);
    if (!r) {
      std::fprintf(stderr, "refresh failed: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  int appliesUnchanged = tunnel->applyCount() - appliesBefore;

  appliesBefore = tunnel->applyCount();
  for (int i = 0; i < rounds; ++i) {
    // One peer moves to a new endpoint: the tunnel must be reconfigured.
    cp.updatePeer(ids[static_cast<std::size_t>(i) % ids.size()],
                  [i](types::Peer& p) { p.Endpoints = {"198.18.0." + std::to_string(i % 250 + 1) + ":4500"}; });
    double c0 = threadCpuMs(), w0 = wallMs();
    auto r = app->Refresh();
    changed.add(threadCpuMs() - c0, wallMs() - w0);
    if (!r) {
      std::fprintf(stderr, "refresh failed: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  int appliesChanged = tunnel->applyCount() - appliesBefore;

  auto state = app->State();
  auto list = app->Peers();
  for (int i = 0; i < rounds; ++i) {
    double c0 = threadCpuMs(), w0 = wallMs();
    wg::InterfaceConfig config = app::interfaceConfig(*state, list, dir.string(), [] {
      return std::vector<std::string>{"198.51.100.1"};
    });
    std::string text = config.Render();
    rebuild.add(threadCpuMs() - c0, wallMs() - w0);
    if (text.empty()) return 1;
  }

  // Where the time of a refresh goes.
  Figures exchange, decode, key, snapshot;
  auto request = client::SyncRequest(*state);
  std::string body;
  for (int i = 0; i < rounds; ++i) {
    double c0 = threadCpuMs(), w0 = wallMs();
    auto answer = client::NewAPI(state->ControlURL).Register(request);
    exchange.add(threadCpuMs() - c0, wallMs() - w0);
    if (!answer) return 1;
    if (body.empty()) body = types::encodeJson(*answer);
  }
  for (int i = 0; i < rounds; ++i) {
    double c0 = threadCpuMs(), w0 = wallMs();
    auto answer = types::decodeJson<types::RegisterResponse>(body);
    decode.add(threadCpuMs() - c0, wallMs() - w0);
    if (!answer) return 1;
  }
  Figures parseOnly;
  for (int i = 0; i < rounds; ++i) {
    double c0 = threadCpuMs(), w0 = wallMs();
    auto tree = json::parse(body);
    parseOnly.add(threadCpuMs() - c0, wallMs() - w0);
    if (!tree) return 1;
  }
  for (int i = 0; i < rounds; ++i) {
    double c0 = threadCpuMs(), w0 = wallMs();
    std::string k = app::peerConfigKey(list);
    key.add(threadCpuMs() - c0, wallMs() - w0);
    if (k.empty()) return 1;
  }
  for (int i = 0; i < rounds; ++i) {
    double c0 = threadCpuMs(), w0 = wallMs();
    auto snap = app->Snapshot();
    snapshot.add(threadCpuMs() - c0, wallMs() - w0);
    if (snap.Peers.empty()) return 1;
  }

  unchanged.print("refresh, peer set unchanged (target < 5 ms)");
  changed.print("refresh, one endpoint changed (re-apply)");
  rebuild.print("configuration rebuild + render only");
  std::printf("parts of a refresh (%zu-byte answer):\n", body.size());
  exchange.print("  register exchange incl. decoding");
  decode.print("  decoding the answer alone");
  parseOnly.print("    of which the JSON text to a tree");
  key.print("  peer configuration key");
  snapshot.print("  snapshot for subscribers");
  std::printf("tunnel applies: %d over %d unchanged refreshes, %d over %d changed refreshes\n", appliesUnchanged,
              rounds, appliesChanged, rounds);
  std::printf("unchanged refresh costs %.2fx of a re-applying one\n",
              Figures::median(unchanged.cpu) / std::max(1e-9, Figures::median(changed.cpu)));

  app.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return appliesUnchanged == 0 && appliesChanged == rounds ? 0 : 2;
}
