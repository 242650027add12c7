// What the page's 2-second poll costs with a large network: the "api/status" answer with 2,000
// peers, timed over loopback HTTP against, from the same server in the same run, a static 1 KB
// answer (the server's own cost per request) and a ready answer of the document's size (the
// rival: what carrying those bytes costs), once sent from a text kept by the route, as the
// status is, and once copied into the answer's body. Also: the status when the controller's
// records change before every poll (each poll makes the document again), and the CPU time of
// building and writing the document on the calling thread, as served and as a tree dumped. The
// log is full, as in a program that has run a while: its last lines go with every answer.
// Prints p50 and p99.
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
#include "app/testing/app_test_peer.h"
#include "app/testing/fake_control_plane.h"
#include "app/testing/fake_tunnel.h"
#include "base/json.h"
#include "base/log.h"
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
  // A program that has run a while: its log is full, and every poll carries the last lines.
  logToFile(std::fopen("/dev/null", "w"));
  for (std::size_t i = 0; i < kRecentLogLines; ++i) {
    logLine("peer peer-" + std::to_string(i) + ": first handshake, endpoint 203.0.113.7:51820, a line as long as most");
  }
  logToFile(nullptr);

  ui::PanelServer server;
  auto port = server.listen();
  if (!port) return 1;
  const std::string static1k(1024, 'x');
  server.raw().Get("/static", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(static1k, "text/plain; charset=utf-8");
  });
  // A ready answer as large as the status document: what carrying its bytes costs by itself,
  // sent from the route's own text the way the status is, and copied into the answer's body.
  auto staticLarge = std::make_shared<std::string>();
  server.raw().Get("/static-large", [&](const httplib::Request&, httplib::Response& res) {
    std::shared_ptr<const std::string> text = staticLarge;
    res.set_content_provider(text->size(), "application/json; charset=utf-8",
                             [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(text->data() + offset, std::min(length, text->size() - offset));
                             });
  });
  server.raw().Get("/static-large-copied", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(*staticLarge, "application/json; charset=utf-8");
  });
  ui::PanelOptions options;
  options.controlURL = cp.url();
  auto handler = std::make_shared<ui::Handler>(a, "0123456789abcdef0123456789abcdef", ui::Hooks{}, *port, options);
  server.serve(handler);
  httplib::Client client("127.0.0.1", *port);
  client.set_keep_alive(true);
  const std::string statusPath = handler->prefix() + "api/status";

  std::size_t bytes = 0;
  if (auto first = client.Get(statusPath); first && first->status == 200) *staticLarge = first->body;
  bytes = staticLarge->size();
  // One round: each path once, in turn, so that the load of the machine falls on all alike.
  struct Path {
    const char* label;
    std::string path;
    httplib::Headers headers;
    bool changeFirst = false;  // the controller installs a new peer list before each request
    std::vector<double> ms{};
    std::string lastBody{};
  };
  std::vector<Path> paths = {
      {"GET api/status", statusPath, {}},
      {"GET static 1 KB", "/static", {}},
      {"GET ready answer, same size (kept text)", "/static-large", {}},
      {"GET ready answer, same size (copied body)", "/static-large-copied", {}},
      {"GET api/status, records changed each poll", statusPath, {}, true},
  };
  auto run = [&](std::vector<Path>& list, int rounds, int warmup) -> bool {
    for (int i = 0; i < rounds + warmup; ++i) {
      for (auto& p : list) {
        if (p.changeFirst) app::AppTestPeer::setPeers(*a, a->Peers());
        const double t = wallMs();
        auto r = client.Get(p.path, p.headers);
        const double ms = wallMs() - t;
        if (!r || r->status != 200) {
          std::fprintf(stderr, "request %s failed\n", p.path.c_str());
          return false;
        }
        if (i >= warmup) p.ms.push_back(ms);
        p.lastBody = r->body;
      }
    }
    return true;
  };
  if (!run(paths, kRounds, 20)) return 1;
  // The status as served equals the document made afresh (the peers' ages last longer than
  // the run: they were seen 10 s or an hour ago).
  ui::StatusSources fresh;
  fresh.controlURL = cp.url();
  const bool same = paths[0].lastBody == ui::PanelStatusText(*a, fresh) + "\n";
  std::vector<double> cpu, treeCpu;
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

  auto line = [](const Path& p, const Path& rival) {
    std::printf("  %-44s p50 %8.3f ms  p99 %8.3f ms  (x%.2f, x%.2f of the first ready answer)\n", p.label,
                pct(p.ms, 0.5), pct(p.ms, 0.99), pct(p.ms, 0.5) / pct(rival.ms, 0.5), pct(p.ms, 0.99) / pct(rival.ms, 0.99));
  };
  std::printf("panel status with %d peers (%zu bytes), %d rounds, loopback HTTP keep-alive\n", kPeers, bytes, kRounds);
  for (const auto& p : paths) line(p, paths[2]);
  std::printf("  ratio status/ready answer of the same size (kept text): p50 %.2fx  p99 %.2fx (target <= 2x)\n",
              pct(paths[0].ms, 0.5) / pct(paths[2].ms, 0.5), pct(paths[0].ms, 0.99) / pct(paths[2].ms, 0.99));
  std::printf("  ratio status/static 1 KB: p50 %.1fx  p99 %.1fx\n", pct(paths[0].ms, 0.5) / pct(paths[1].ms, 0.5),
              pct(paths[0].ms, 0.99) / pct(paths[1].ms, 0.99));
  std::printf("  served status equals a fresh build: %s\n", same ? "yes" : "NO");
  std::printf("  building and writing the document, CPU  p50 %8.3f ms  p99 %8.3f ms\n", pct(cpu, 0.5), pct(cpu, 0.99));
  std::printf("  the same as a tree and its dump, CPU    p50 %8.3f ms  p99 %8.3f ms\n", pct(treeCpu, 0.5),
              pct(treeCpu, 0.99));
  std::filesystem::remove_all(dir);
  return 0;
}
