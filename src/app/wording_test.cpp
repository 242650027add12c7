// The user's wording of real failures: each error comes from a real registration over the
// platform's HTTP client against loopback, not from a hand-written text, so a change in how
// the transport or the control-plane client words a failure shows up here.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/error.h"
#include "client/api.h"
#include "app/text.h"
#include "platform/http.h"
#include "types/records.h"

namespace korvane::app {
namespace {

constexpr const char* kUnreachable = "连不上控制面。请检查地址和网络后再试。";

types::RegisterRequest signIn() {
  types::RegisterRequest r;
  r.Username = "alice";
  r.Password = "secret";
  r.Name = "studio";
  r.PublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  return r;
}

// httplib closes a bound socket only when its accept loop ends, so run the loop and end it.
void closeListener(httplib::Server& s) {
  std::thread t([&] { s.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::yield();
  s.stop();
  t.join();
}

// The error of one registration, as the user would see it after sign-in wraps it. `cause` is
// the condition the transport or the control plane must have named, so that the test cannot
// pass through some other failure that happens to be worded the same.
std::string wordedFailure(const client::API& api, const std::string& cause) {
  auto res = api.Register(signIn());
  if (res) return "(registration unexpectedly succeeded)";
  EXPECT_TRUE(res.error().contains(cause)) << res.error().message();
  const Error wrapped = wrap(res.error(), "register failed: ");
  // The bare error and the wrapped one must read the same to the user.
  EXPECT_EQ(humanize(res.error()), humanize(wrapped)) << res.error().message();
  const std::string worded = humanize(wrapped);
  if (worded == wrapped.message()) ADD_FAILURE() << "not worded: " << wrapped.message();
  return worded;
}

TEST(Wording, RefusedConnection) {
  // A port that was just free; nothing listens on it any more.
  httplib::Server s;
  const int port = s.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  closeListener(s);
  EXPECT_EQ(wordedFailure(client::NewAPI("http://127.0.0.1:" + std::to_string(port)),
                          "connection refused"),
            kUnreachable);
}

TEST(Wording, UnresolvableHost) {
  // A 64-letter label is longer than DNS allows, so the resolver gives up before sending any
  // query; .invalid never resolves anywhere in any case.
  const std::string host = std::string(64, 'a') + ".invalid";
  EXPECT_EQ(wordedFailure(client::NewAPI("http://" + host + ":8080"), "no such host"),
            kUnreachable);
}

TEST(Wording, TimeOut) {
  // The control plane takes the request and never answers in time.
  httplib::Server slow;
  slow.set_keep_alive_max_count(1);
  std::atomic<bool> release{false};
  slow.Post("/api/v1/devices/register", [&](const httplib::Request&, httplib::Response& res) {
    // Held until the client has given up, with a cap so a client without a time-out gets its
    // answer and fails the test instead of hanging it.
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("{}", "application/json");
  });
  const int port = slow.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { slow.listen_after_bind(); });
  // The real client with a short time-out instead of the 15 seconds, to keep the test quick.
  const client::API api{"http://127.0.0.1:" + std::to_string(port),
                        platform::newHttpClient(std::chrono::milliseconds(300))};
  const std::string worded = wordedFailure(api, "timeout");
  release = true;
  while (!slow.is_running()) std::this_thread::yield();
  slow.stop();
  t.join();
  EXPECT_EQ(worded, kUnreachable);
}

TEST(Wording, ControlPlaneRefusal) {
  httplib::Server cp;
  cp.set_keep_alive_max_count(1);  // so that stop() need not wait out a kept-alive connection
  cp.Post("/api/v1/devices/register", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":"invalid credentials"})", "application/json");
  });
  const int port = cp.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { cp.listen_after_bind(); });
  const std::string worded = wordedFailure(
      client::NewAPI("http://127.0.0.1:" + std::to_string(port)), "invalid credentials");
  while (!cp.is_running()) std::this_thread::yield();
  cp.stop();
  t.join();
  EXPECT_EQ(worded, "用户名或密码不正确。");
}

// A control plane that gives every registration the same answer, run for one test.
class CannedControlPlane {
 public:
  CannedControlPlane(int status, std::string body, std::string type) {
    server_.set_keep_alive_max_count(1);
    server_.Post("/api/v1/devices/register", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CannedControlPlane() {
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }
  client::API api() const { return client::NewAPI("http://127.0.0.1:" + std::to_string(port_)); }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Answers the table of fixed sentences does not know, as the control-plane client reports them.
TEST(Wording, AnswersBeyondTheFixedTexts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string type;
    std::string cause;  // what the client's own error must hold
    std::string want;
  } cases[] = {
      {"not JSON", 200, "<html>this is not JSON", "text/html", "invalid JSON",
       "控制面的回答无法识别。请检查控制面地址是否正确，或稍后再试。"},
      {"empty success", 200, "", "application/json", "unexpected end of JSON input",
       "控制面的回答无法识别。请检查控制面地址是否正确，或稍后再试。"},
      {"server error", 500, "fault injected", "text/plain", "500 Internal Server Error",
       "控制面出了故障（HTTP 500），请稍后再试。"},
      {"bad gateway", 502, "<html>oops</html>", "text/html", "502 Bad Gateway", "控制面出了故障（HTTP 502），请稍后再试。"},
      {"refusal", 400, R"({"error":"bad request: name is too long"})", "application/json", "bad request",
       "控制面拒绝了这次请求：name is too long"},
      {"plain refusal", 403, "go away", "text/plain", "403 Forbidden", "控制面拒绝了这次请求：403 Forbidden: go away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedControlPlane cp(c.status, c.body, c.type);
    ASSERT_GT(cp.port(), 0);
    EXPECT_EQ(wordedFailure(cp.api(), c.cause), c.want);
  }
}

}  // namespace
}  // namespace korvane::app
