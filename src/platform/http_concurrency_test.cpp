#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/test_http_server.h"

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is a compiled library without ThreadSanitizer's instrumentation: the
// happens-before of its lazily built statics is invisible, so its internal accesses look like
// races. Our own code is still fully checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
#endif

namespace korvane::platform {
namespace {

using namespace std::chrono_literals;

// One client shared by several tasks, as the heartbeat, the panel and the probe share it.
TEST(HttpConcurrencyTest, OneClientServesManyThreads) {
  testing::LoopbackServer srv;
  srv.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  ASSERT_TRUE(srv.start());
  auto client = newHttpClient(10s);

  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        HttpRequest req;
        req.method = "POST";
        req.url = srv.url("/echo");
        req.body = "thread " + std::to_string(t) + " round " + std::to_string(i);
        auto got = client->send(req);
        if (got && got->status == 200 && got->body == req.body) ok++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace korvane::platform
