// What the page's 2-second poll costs with a large network: the "api/status" answer with 2,000
// peers, timed over loopback HTTP against a static 1 KB answer from the same server in the same
// run (the rival: the server's own cost per request), a ready answer of the document's size (what
// carrying those bytes costs), and the CPU time of building and writing the document on the
// calling thread, as served and as a tree dumped. Prints p50 and p99.
#include <httplib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../bench_time.h"
#include "app/app.h"
#include "app/testing/fake_control_plane.h"
#include "app/testing/fake_tunnel.h"
#include "base/json.h"
#include "ui/handler.h"
#include "ui/server.h"
#include "ui/status.h"

namespace {

using namespace korvane;
using bench::threadCpuMs;
using bench::wallMs;

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  constexpr int kPeers = 2000;
  constexpr int kRounds = 300;
  app::testing::FakeControlPlane cp;
  cp.addAccount("lin", "pw-lin", "Lin");
  for (int i = 0; i < kPeers; ++i) {
    types::Peer p;
    p.Name = "peer-" + std::to_string(i);
    p.PublicKey = "key-" + std::to_string(i);
    p.Endpoints = {"203.0.113." + std::to_string(i % 250 + 1) + ":51820"};
    p.LastSeenAt = systemNow() - std::chrono::seconds(i % 2 ? 10 : 3600);
    p.Account = "lin";
    p.Routes = i % 50 == 0 ? std::vector<std::string>{"10.0." + std::to_string(i % 250) + ".0/24"} : std::vector<std::string>{};
    cp.addPeer(p, cp.personalNetwork("lin"));
  }
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-panel-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto tunnel = std::make_shared<app::testing::FakeTunnel>();
  auto a = app::App::New(dir.string(), tunnel, [](int port) { return std::vector<std::string>{"192.0.2.1:" + std::to_string(port)}; },
                         {}, Duration::zero(), Duration::zero(), true, [] { return std::vector<std::string>{}; });
  if (!a->signIn("studio", "lin", "pw-lin", cp.url(), "", false)) {
    std::fprintf(stderr, "sign-in failed: %s\n", a->Snapshot().Error.c_str());
    return 1;
  }

  ui::PanelServer server;
  auto port = server.listen();
  if (!port) return 1;
  const std::string static1k(1024, 'x');
  server.raw().Get("/static", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(static1k, "text/plain; charset=utf-8");
  });
  // A ready answer as large as the status document: what carrying its bytes costs by itself.
  std::string staticLarge;
  server.raw().Get("/static-large", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(staticLarge, "application/json; charset=utf-8");
  });
  ui::PanelOptions options;
  options.controlURL = cp.url();
  auto handler = std::make_shared<ui::Handler>(a, "0123456789abcdef0123456789abcdef", ui::Hooks{}, *port, options);
  server.serve(handler);
  httplib::Client client("127.0.0.1", *port);
  client.set_keep_alive(true);
  const std::string statusPath = handler->prefix() + "api/status";

  std::vector<double> status, plain, large, cpu, treeCpu;
  std::size_t bytes = 0;
  if (auto first = client.Get(statusPath); first && first->status == 200) staticLarge = first->body;
  for (int i = 0; i < kRounds + 20; ++i) {
    double t = wallMs();
    auto r = client.Get(statusPath);
    const double ts = wallMs() - t;
    t = wallMs();
    auto s = client.Get("/static");
    const double tp = wallMs() - t;
    t = wallMs();
    auto l = client.Get("/static-large");
    const double tl = wallMs() - t;
    if (!r || r->status != 200 || !s || s->status != 200 || !l || l->status != 200) {
      std::fprintf(stderr, "request failed\n");
      return 1;
    }
    bytes = r->body.size();
    if (i >= 20) {  // warm-up left out
      status.push_back(ts);
      plain.push_back(tp);
      large.push_back(tl);
    }
  }
  ui::StatusSources sources;
  sources.controlURL = cp.url();
  for (int i = 0; i < kRounds; ++i) {
    double c = threadCpuMs();
    const std::string text = ui::PanelStatusText(*a, sources);
    cpu.push_back(threadCpuMs() - c);
    // The same document built as a tree and dumped, for comparison.
    c = threadCpuMs();
    const std::string viaTree = json::dumpCompact(ui::PanelStatus(*a, sources));
    treeCpu.push_back(threadCpuMs() - c);
    if (text.size() < 100 || viaTree.size() < 100) return 1;
  }
  server.shutdown(std::chrono::seconds(2));

  std::printf("panel status with %d peers (%zu bytes), %d rounds each, loopback HTTP keep-alive\n", kPeers, bytes, kRounds);
  std::printf("  GET api/status    p50 %8.3f ms  p99 %8.3f ms\n", pct(status, 0.5), pct(status, 0.99));
  std::printf("  GET static 1 KB   p50 %8.3f ms  p99 %8.3f ms\n", pct(plain, 0.5), pct(plain, 0.99));
  std::printf("  ratio status/static p50 %.1fx  p99 %.1fx (target <= 3x)\n", pct(status, 0.5) / pct(plain, 0.5),
              pct(status, 0.99) / pct(plain, 0.99));
  std::printf("  GET static, as large as the status  p50 %8.3f ms  p99 %8.3f ms (ratio status/it p50 %.1fx)\n",
              pct(large, 0.5), pct(large, 0.99), pct(status, 0.5) / pct(large, 0.5));
  std::printf("  building and writing the document, CPU  p50 %8.3f ms  p99 %8.3f ms\n", pct(cpu, 0.5), pct(cpu, 0.99));
  std::printf("  the same as a tree and its dump, CPU    p50 %8.3f ms  p99 %8.3f ms\n", pct(treeCpu, 0.5),
              pct(treeCpu, 0.99));
  std::filesystem::remove_all(dir);
  return 0;
}
