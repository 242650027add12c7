#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/test_http_server.h"
#include "platform/windows/winhttp_async.h"
#include "platform/windows/winhttp_proxy.h"

namespace korvane::platform {
namespace {

using ::testing::HasSubstr;
using testing::LoopbackServer;
using namespace std::chrono_literals;

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// True once WinHTTP has let go of every call, waiting at most `limit`.
bool allHandlesClosed(std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (windows_detail::pendingAsyncCalls() != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Every exchange, ended by its answer, its cut or its deadline, closes its request handle: a
// heartbeat every few seconds must not pile up handles and the buffers they hold.
TEST(HttpWindowsTest, ManyExchangesOnOneClientLeaveNoHandleBehind) {
  LoopbackServer srv;
  const std::string big(200 * 1024, 'b');
  std::atomic<bool> release{false};
  srv.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  srv.server().Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 302); });
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  srv.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write("half", 4);
      return true;
    });
  });
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
    res.set_content("late", "text/plain");
  });
  ASSERT_TRUE(srv.start());
  auto client = newHttpClient(2s);

  for (int round = 0; round < 10; ++round) {
    auto ok = client->send(get(srv.url("/ok")));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->body, "ok");
    auto moved = client->send(get(srv.url("/old")));
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->body, "ok");
    auto whole = client->send(get(srv.url("/big")));
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->body.size(), big.size());
    HttpRequest keep = get(srv.url("/cut"));
    keep.keepCutBody = true;
    auto cut = client->send(keep);
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_EQ(cut->body, "half");
    EXPECT_TRUE(cut->cut.has_value());
  }
  auto late = client->send(get(srv.url("/slow")));
  ASSERT_FALSE(late) << "answered with " << late->statusText;
  EXPECT_THAT(late.error().message(), HasSubstr("timeout awaiting the response after 2000ms"));
  auto after = client->send(get(srv.url("/ok")));
  ASSERT_TRUE(after) << after.error().message();
  release = true;
  EXPECT_TRUE(allHandlesClosed(30s)) << windows_detail::pendingAsyncCalls() << " calls still held by WinHTTP";
}

// An asynchronous session as the client makes it.
class AsyncSession {
 public:
  AsyncSession()
      : h_(::WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                         WINHTTP_FLAG_ASYNC)) {
    if (h_ != nullptr) {
      ::WinHttpSetStatusCallback(h_, windows_detail::asyncStatusCallback, windows_detail::kAsyncNotifications, 0);
    }
  }
  ~AsyncSession() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_;
};

// A configuration script that never comes must not hold the exchange that asked for it; one
// that comes is followed and remembered. Both ways of discovering: the system's asynchronous
// resolver and the synchronous discovery on a worker.
TEST(HttpWindowsTest, ProxyDiscoveryEndsAtItsDeadlineAndIsRemembered) {
  using windows_detail::ProxyChooser;
  AsyncSession session;
  ASSERT_NE(session.get(), nullptr);
  HINTERNET resolver = nullptr;
  const bool asyncResolver = ::WinHttpCreateProxyResolver(session.get(), &resolver) == ERROR_SUCCESS;
  if (resolver != nullptr) ::WinHttpCloseHandle(resolver);

  LoopbackServer srv;
  std::atomic<bool> release{false};
  std::atomic<int> fetched{0};
  const std::string pac = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:3128; DIRECT\"; }";
  srv.server().Get("/slow.pac", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
    res.set_content(pac, "application/x-ns-proxy-autoconfig");
  });
  srv.server().Get("/proxy.pac", [&](const httplib::Request&, httplib::Response& res) {
    ++fetched;
    res.set_content(pac, "application/x-ns-proxy-autoconfig");
  });
  ASSERT_TRUE(srv.start());
  auto question = [&](const std::string& path) {
    return windows_detail::ProxyQuestion{L"http://control.example/api", false, windows_detail::widen(srv.url(path))};
  };

  // Without the system's resolver (Wine) both ways are the worker's: it is tried once.
  std::vector<ProxyChooser::Discovery> ways{ProxyChooser::Discovery::onWorker};
  if (asyncResolver) ways.push_back(ProxyChooser::Discovery::asyncWhereAvailable);
  for (const auto how : ways) {
    const bool onWorker = how == ProxyChooser::Discovery::onWorker;
    SCOPED_TRACE(onWorker ? "on a worker" : "asynchronous resolver");
    release = false;
    fetched = 0;
    ProxyChooser chooser(10s, how);

    const auto start = std::chrono::steady_clock::now();
    auto late = chooser.discover(session.get(), "slow", question("/slow.pac"), start + 1s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(late.has_value());
    // The deadline and a margin for a loaded machine; the script would come after ten seconds.
    EXPECT_LT(took, 5s);
    release = true;
    if (onWorker) {
      // The worker's answer, come after its caller went on, serves the next exchanges.
      const auto end = std::chrono::steady_clock::now() + 30s;
      std::optional<windows_detail::FoundProxy> later;
      while (!later && std::chrono::steady_clock::now() < end) {
        later = chooser.discover(session.get(), "slow", question("/slow.pac"), std::chrono::steady_clock::now());
        if (!later) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(later.has_value());
      EXPECT_EQ(windows_detail::narrow(later->proxies), "127.0.0.1:3128");
    }

    for (int i = 0; i < 3; ++i) {
      auto found = chooser.discover(session.get(), "quick", question("/proxy.pac"),
                                    std::chrono::steady_clock::now() + 20s);
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(windows_detail::narrow(found->proxies), "127.0.0.1:3128");
    }
    EXPECT_EQ(fetched.load(), 1) << "the script was fetched again instead of remembered";
  }
}

}  // namespace
}  // namespace korvane::platform
