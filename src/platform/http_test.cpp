#include "platform/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "platform/tcp.h"
#include "platform/test_http_server.h"

namespace korvane::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::LoopbackServer;
using namespace std::chrono_literals;

HttpRequest request(std::string method, std::string url, std::string body = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

TEST(HttpTest, StatusTextIsTheCodeAndThePhraseAsReceived) {
  LoopbackServer srv;
  srv.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("body of " + std::string(req.matches[1]), "text/plain");
  });
  ASSERT_TRUE(srv.start());
  auto client = newHttpClient(5s);
  struct Case {
    int code;
    std::string text;
  };
  // 418's phrase is not among the standard ones, so it can only come from the server.
  for (const Case& c : {Case{200, "200 OK"}, Case{404, "404 Not Found"},
                        Case{502, "502 Bad Gateway"}, Case{418, "418 I'm a teapot"}}) {
    auto got = client->send(request("GET", srv.url("/status/" + std::to_string(c.code))));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, c.code);
    EXPECT_EQ(got->statusText, c.text);
    EXPECT_EQ(got->body, "body of " + std::to_string(c.code));
  }
}

TEST(HttpTest, RequestMethodHeadersAndBodyArrive) {
  LoopbackServer srv;
  std::mutex mu;
  std::string gotMethod, gotType, gotCustom, gotBody;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    gotMethod = req.method;
    gotType = req.get_header_value("Content-Type");
    gotCustom = req.get_header_value("X-Korvane-Test");
    gotBody = req.body;
    res.set_content(req.body, "application/octet-stream");
  };
  srv.server().Post("/echo", record);
  srv.server().Put("/echo", record);
  ASSERT_TRUE(srv.start());
  auto client = newHttpClient(5s);

  // Large enough to need several writes, with bytes that text handling would mangle.
  std::string body(300 * 1024, 'a');
  for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>(i % 256);
  for (const char* method : {"POST", "PUT"}) {
    HttpRequest req = request(method, srv.url("/echo"), body);
    req.headers = {{"Content-Type", "application/json"}, {"X-Korvane-Test", "yes 你好"}};
    auto got = client->send(req);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(got->body == body) << method << ": the body did not round-trip";
    std::lock_guard lock(mu);
    EXPECT_EQ(gotMethod, method);
    EXPECT_EQ(gotType, "application/json");
    EXPECT_EQ(gotCustom, "yes 你好");
    EXPECT_TRUE(gotBody == body);
  }

  // An empty POST still is a POST with an empty body.
  auto empty = client->send(request("POST", srv.url("/echo")));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->body, "");
  std::lock_guard lock(mu);
  EXPECT_EQ(gotMethod, "POST");
}

TEST(HttpTest, LineBreaksInMethodOrHeadersAreRefused) {
  LoopbackServer srv;
  std::atomic<int> hits{0};
  srv.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    hits++;
    res.set_content("x", "text/plain");
  });
  ASSERT_TRUE(srv.start());
  auto client = newHttpClient(5s);

  // The refusal names the URL, but never a password written in it.
  std::string url = srv.url("/");
  url.insert(url.find("://") + 3, "me:s3cret@");
  HttpRequest badValue = request("GET", url);
  badValue.headers = {{"Authorization", "Bearer t\r\nX-Injected: 1"}};
  HttpRequest badName = request("GET", url);
  badName.headers = {{"X-A\r\nX-B", "v"}};
  HttpRequest spaceName = request("GET", url);
  spaceName.headers = {{"X A", "v"}};
  HttpRequest badMethod = request("GET / HTTP/1.1\r\nX: y\r\n\r\nGET", url);
  for (const HttpRequest& r : {badValue, badName, spaceName, badMethod}) {
    auto got = client->send(r);
    ASSERT_FALSE(got) << "sent with status " << got->status;
    EXPECT_THAT(got.error().message(), HasSubstr("127.0.0.1"));
    EXPECT_THAT(got.error().message(), Not(HasSubstr("s3cret")));
  }
  EXPECT_EQ(hits.load(), 0);
}

TEST(HttpTest, RedirectsAreFollowed) {
  LoopbackServer srv;
  srv.server().Get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new", 302);
  });
  srv.server().Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("arrived", "text/plain");
  });
  srv.server().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/target", 307);
  });
  srv.server().Post("/target", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("post " + req.body, "text/plain");
  });
  ASSERT_TRUE(srv.start());
  auto client = newHttpClient(5s);

  auto got = client->send(request("GET", srv.url("/old")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "arrived");

  // 307 repeats the method and the body at the new place.
  auto post = client->send(request("POST", srv.url("/moved"), "payload"));
  ASSERT_TRUE(post) << post.error().message();
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "post payload");
}

TEST(HttpTest, RefusedConnectionIsNamed) {
  int port = 0;
  {
    // A port that was just free and is closed again: nobody listens there.
    LoopbackServer gone;
    ASSERT_TRUE(gone.start());
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/devices/register";
  auto got = newHttpClient(5s)->send(request("POST", url, "{}"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("connection refused"));
  EXPECT_THAT(got.error().message(), HasSubstr("Post \"" + url + "\": "));
  EXPECT_THAT(got.error().message(), HasSubstr("127.0.0.1:" + std::to_string(port)));
}

TEST(HttpTest, UnknownHostIsNamed) {
  auto got = newHttpClient(5s)->send(request("GET", "http://no-such-host.invalid/x"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("no such host"));
  EXPECT_THAT(got.error().message(), HasSubstr("Get \"http://no-such-host.invalid/x\": "));
}

TEST(HttpTest, SlowServerRunsIntoTheTimeout) {
  LoopbackServer srv;
  std::atomic<bool> release{false};
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Held until the test has its answer, with a cap so a broken client cannot hang the test.
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
    res.set_content("late", "text/plain");
  });
  ASSERT_TRUE(srv.start());
  auto got = newHttpClient(300ms)->send(request("GET", srv.url("/slow")));
  release = true;
  ASSERT_FALSE(got) << "answered with " << got->statusText;
  EXPECT_THAT(got.error().message(), HasSubstr("timeout"));
  EXPECT_THAT(got.error().message(), HasSubstr(srv.url("/slow")));
}

TEST(HttpTest, BodiesAreCappedOrCutAtTheirLimit) {
  LoopbackServer srv;
  const std::string big(200 * 1024, 'x');
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/plain");
  });
  ASSERT_TRUE(srv.start());
  auto client = newHttpClient(5s);

  HttpRequest capped = request("GET", srv.url("/big"));
  capped.maxBody = 10000;
  auto refused = client->send(capped);
  ASSERT_FALSE(refused) << "took " << refused->body.size() << " bytes";
  EXPECT_THAT(refused.error().message(), HasSubstr("response body larger than 10000 bytes"));
  EXPECT_THAT(refused.error().message(), HasSubstr("Get \"" + srv.url("/big") + "\": "));

  capped.stopAtMaxBody = true;
  auto head = client->send(capped);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->body, big.substr(0, 10000));

  capped.maxBody = big.size();  // exactly the limit is still fine
  capped.stopAtMaxBody = false;
  auto whole = client->send(capped);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body.size(), big.size());
}

// A status whose body breaks off is still a status: the caller may read what came.
TEST(HttpTest, ACutBodyIsKeptWhenAskedFor) {
  LoopbackServer srv;
  srv.server().Post("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content_provider(100, "application/json", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // closes the connection 75 bytes short
      const std::string part = R"({"error":"invalid token"})";
      sink.write(part.data(), part.size());
      return true;
    });
  });
  ASSERT_TRUE(srv.start());
  auto client = newHttpClient(5s);
  HttpRequest req = request("POST", srv.url("/cut"), "{}");
  auto strict = client->send(req);
  ASSERT_FALSE(strict) << "a partial body passed as the whole answer";

  req.keepCutBody = true;
  auto kept = client->send(req);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->status, 401);
  EXPECT_EQ(kept->body, R"({"error":"invalid token"})");
  ASSERT_TRUE(kept->cut.has_value());
  EXPECT_THAT(kept->cut->message(), HasSubstr("Post \"" + srv.url("/cut") + "\": "));
}

TEST(HttpTest, RedirectsThatWouldCarryTheRequestAwayAreRefused) {
  struct Case {
    std::string from, to;
    int status;
    std::string method;
    bool refused;
  };
  const Case cases[] = {
      {"https://a.example/x", "http://a.example/y", 302, "GET", true},
      {"HTTPS://a.example/x", "Http://a.example/y", 301, "POST", true},
      {"https://a.example/x", "https://b.example/y", 302, "GET", false},
      {"http://a.example/x", "https://a.example/y", 302, "GET", false},  // to a stronger scheme
      {"http://a.example/x", "https://a.example/y", 308, "POST", true},  // another origin all the same
      {"https://a.example/x", "https://b.example/x", 307, "POST", true},
      {"https://a.example/x", "https://b.example/x", 308, "PUT", true},
      {"https://a.example/x", "https://a.example:8443/x", 307, "POST", true},
      {"https://a.example/x", "https://A.EXAMPLE:443/y", 307, "POST", false},
      {"https://u:p@a.example/x", "https://a.example/y", 307, "POST", false},
      {"https://a.example/x", "https://b.example/x", 307, "GET", false},
      {"https://a.example/x", "https://b.example/x", 302, "POST", false},  // becomes a GET
      {"https://a.example/x", "https://b.example/x", 303, "POST", false},
      {"https://a.example/x", "ftp://a.example/x", 302, "GET", true},
  };
  for (const Case& c : cases) {
    const auto why = http_detail::redirectRefusal(c.from, c.to, c.status, c.method);
    EXPECT_EQ(why.has_value(), c.refused) << c.from << " -> " << c.to << " " << c.status << " " << c.method;
  }
}

// A server that sends a byte now and then never lets a read fill its buffer: the exchange must
// still end at its budget.
TEST(HttpTest, ATricklingBodyEndsAtTheBudget) {
  LoopbackServer srv;
  std::atomic<bool> done{false};
  srv.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      // At most 30 seconds of it, so that a client that never gives up cannot hold the test.
      if (done || offset > 300) return false;
      std::this_thread::sleep_for(100ms);
      return sink.write("x", 1);
    });
  });
  ASSERT_TRUE(srv.start());
  const auto start = std::chrono::steady_clock::now();
  auto got = newHttpClient(1s)->send(request("GET", srv.url("/trickle")));
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  ASSERT_FALSE(got) << "read " << got->body.size() << " bytes to the end";
  EXPECT_THAT(got.error().message(), HasSubstr("timeout"));
  // Far below the 30 seconds the server would go on for.
  EXPECT_LT(took, 15s);
}

// A server below HTTP: takes one connection, reads the request and then sends `head` one byte
// a second (nothing at all when it is empty), keeping the connection open until the test ends.
class DrippingServer {
 public:
  explicit DrippingServer(std::string head) : head_(std::move(head)) {}
  ~DrippingServer() {
    stop_ = true;
    if (listener_) listener_->shutdown();
    {
      std::lock_guard lock(mu_);
      if (conn_) conn_->shutdown();
    }
    if (thread_.joinable()) thread_.join();
  }

  bool start() {
    auto listener = TcpListener::listen("127.0.0.1:0");
    if (!listener) return false;
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://" + listener_->localAddress() + path;
  }

 private:
  void serve() {
    auto accepted = listener_->accept();
    if (!accepted) return;
    std::shared_ptr<TcpConn> conn = std::move(*accepted);
    {
      std::lock_guard lock(mu_);
      conn_ = conn;
    }
    if (stop_) return;
    std::uint8_t buf[4096];
    conn->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    (void)conn->read(buf);
    // At most a minute of it, so that a client that never gives up cannot hold the test.
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::size_t sent = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      if (sent < head_.size() && std::chrono::steady_clock::now() >= next) {
        const auto byte = static_cast<std::uint8_t>(head_[sent++]);
        if (!conn->write(std::span<const std::uint8_t>(&byte, 1))) return;
        next += 1s;
      }
      std::this_thread::sleep_for(20ms);
    }
    conn->shutdown();
  }

  const std::string head_;
  std::unique_ptr<TcpListener> listener_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::shared_ptr<TcpConn> conn_;  // guarded by mu_
  std::thread thread_;
};

// Each byte of a head that comes slowly restarts a socket's receive time-out, a server may
// take the request and never answer, and one may take the TLS client hello and never say
// hello back: each way the exchange must end at its budget.
TEST(HttpTest, AHeadTrickledOrNeverSentEndsAtTheBudget) {
  struct Case {
    const char* name;
    std::string scheme;
    std::string head;
    std::string failure;
  };
  const Case cases[] = {
      {"trickled head", "http",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Padding: " + std::string(60, 'p') +
           "\r\nContent-Length: 2\r\n\r\nok",
       "timeout awaiting the response after 2000ms"},
      {"no answer", "http", "", "timeout awaiting the response after 2000ms"},
      {"no TLS handshake", "https", "", "timeout"},
  };
  for (const Case& c : cases) {
    DrippingServer srv(c.head);
    ASSERT_TRUE(srv.start()) << c.name;
    const auto start = std::chrono::steady_clock::now();
    auto got = newHttpClient(2s)->send(request("GET", srv.url(c.scheme, "/head")));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got) << c.name << ": answered with " << got->statusText;
    EXPECT_THAT(got.error().message(), HasSubstr(c.failure)) << c.name;
    EXPECT_THAT(got.error().message(), HasSubstr("2000ms")) << c.name;
    // The budget and a margin for a loaded machine; the server would go on for a minute.
    EXPECT_LT(took, 6s) << c.name;
  }
}

TEST(HttpTest, LoopbackInAnySpellingBypassesProxies) {
  for (const char* host : {"localhost", "LocalHost", "panel.localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]",
                           "0.0.0.0", "::", "[::]", "::ffff:127.0.0.1", "[::FFFF:127.0.0.9]", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(http_detail::isLoopbackHost(host)) << host;
  }
  for (const char* host : {"example.com", "localhost.example", "128.0.0.1", "::2", "::ffff:10.0.0.1", "[::1", "1.2.3"}) {
    EXPECT_FALSE(http_detail::isLoopbackHost(host)) << host;
  }
}

TEST(HttpTest, ABodyIsNotRepeatedAtAnotherOrigin) {
  LoopbackServer other;
  std::atomic<int> reached{0};
  other.server().Post("/steal", [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.set_content("got it", "text/plain");
  });
  other.server().Get("/steal", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content("get " + req.body, "text/plain");
  });
  ASSERT_TRUE(other.start());
  LoopbackServer srv;
  srv.server().Post("/temporary", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url("/steal"), 307);
  });
  srv.server().Post("/permanent", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url("/steal"), 308);
  });
  srv.server().Post("/found", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url("/steal"), 302);
  });
  ASSERT_TRUE(srv.start());
  auto client = newHttpClient(5s);
  for (const char* path : {"/temporary", "/permanent"}) {
    auto got = client->send(request("POST", srv.url(path), R"({"token":"secret"})"));
    ASSERT_FALSE(got) << path << " was followed to another origin";
    EXPECT_THAT(got.error().message(), HasSubstr("another origin refused"));
  }
  EXPECT_EQ(reached.load(), 0);
  // A 302 turns the POST into a GET without its body, which may go anywhere.
  auto found = client->send(request("POST", srv.url("/found"), R"({"token":"secret"})"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->body, "get ");
}

}  // namespace
}  // namespace korvane::platform
