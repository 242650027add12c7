// The panel server under the loads a hostile local program can make: held and trickled request
// heads, header floods, slow bodies, and connections that are not this user's. The user's own
// requests keep being answered and the server's threads and memory stay bounded.
#include "ui/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "platform/tcp.h"
#include "ui/handler.h"
#include "ui/testing/panel_fixture.h"

namespace korvane::ui {
namespace {

using namespace std::chrono_literals;
using testing::PanelTest;
using Clock = std::chrono::steady_clock;

std::unique_ptr<platform::TcpConn> dialPanel(int port) {
  auto c = platform::TcpConn::dial("127.0.0.1:" + std::to_string(port), 10s);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// What arrives until the server closes or `limit` passes.
std::string receiveAll(platform::TcpConn& c, std::chrono::seconds limit = 20s) {
  c.setReadDeadline(Clock::now() + limit);
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = c.read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST_F(PanelTest, HeldSlowConnectionsLeaveThePanelToItsUser) {
  // A small cap stands for a process with few descriptors (the 256 of the report): whatever
  // the number, the held heads make room for the user's request instead of locking it out.
  struct Case {
    std::size_t cap;
    int held;
  };
  for (const Case c : {Case{64, 254}, Case{0, 1000}}) {
    serverLimits.maxWaiting = c.cap;
    start();
    std::vector<std::unique_ptr<platform::TcpConn>> held;
    for (int i = 0; i < c.held; ++i) {
      held.push_back(dialPanel(portNumber));
      ASSERT_TRUE(held.back());
      ASSERT_TRUE(held.back()->write(bytesOf("GET /ui/" + handler->token() + "/api/status HTTP/1.1\r\n")));
    }
    ASSERT_TRUE(eventually([&] {
      return server->waitingHeads() == std::min<std::size_t>(c.held, c.cap ? c.cap : 1024);
    })) << server->waitingHeads();
    auto r = get("api/status");
    ASSERT_TRUE(r) << c.held << " held";
    EXPECT_EQ(r->status, 200);
    EXPECT_LE(server->workerThreads(), serverLimits.workers);
    EXPECT_LE(server->waitingHeads(), c.cap ? c.cap : 1024u);
  }
}

TEST_F(PanelTest, SlowBodiesHoldNoMoreThanThePool) {
  serverLimits.workers = 8;
  serverLimits.queued = 64;
  start();
  // Complete heads whose bodies never come: each takes a worker until its read times out.
  std::vector<std::unique_ptr<platform::TcpConn>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(dialPanel(portNumber));
    ASSERT_TRUE(slow.back()->write(bytesOf("POST /ui/" + handler->token() + "/api/login HTTP/1.1\r\nHost: " + host +
                                           "\r\nContent-Length: 100\r\n\r\n{")));
  }
  ASSERT_TRUE(eventually([&] { return server->busyWorkers() == 8; }));
  EXPECT_EQ(server->workerThreads(), 8u);
  // Each ends at the read limit with the login's own refusal, and the pool serves again.
  std::string answer = receiveAll(*slow.front(), 60s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 80);
  slow.clear();
  auto r = get("api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(server->workerThreads(), 8u);
}

TEST_F(PanelTest, OversizedHeadsAreRefusedWithTheUsualHeaders) {
  auto client = dialPanel(portNumber);
  std::string head = "GET /ui/" + handler->token() + "/ HTTP/1.1\r\nHost: " + host + "\r\n";
  for (int i = 0; i < 100; ++i) head += "X-Many-" + std::to_string(i) + ": 1\r\n";
  ASSERT_TRUE(client->write(bytesOf(head + "\r\n")));
  const std::string answer = receiveAll(*client);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer;
  for (const std::string h : {"Content-Security-Policy: frame-ancestors 'none'\r\n", "X-Frame-Options: DENY\r\n",
                              "X-Content-Type-Options: nosniff\r\n", "Cache-Control: no-store\r\n"}) {
    EXPECT_NE(answer.find(h), std::string::npos) << h;
  }
}

TEST_F(PanelTest, HeaderFloodWithAWrongHostIsCutShort) {
  auto client = dialPanel(portNumber);
  client->setWriteDeadline(Clock::now() + 60s);
  std::string lines = "GET / HTTP/1.1\r\nHost: attacker.example\r\n";
  while (lines.size() < 65536) lines += "X-Flood: " + std::string(60, 'a') + "\r\n";
  std::size_t sent = 0;
  while (sent < (400u << 20) && client->write(bytesOf(lines))) sent += lines.size();
  EXPECT_LT(sent, 64u << 20) << "the server kept reading the flood";
  // The panel answers its user as before.
  auto r = get("api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(PanelTest, TrickledHeadEndsAtTheHeadDeadline) {
  serverLimits.headDeadline = 1s;
  start();
  auto client = dialPanel(portNumber);
  const auto began = Clock::now();
  ASSERT_TRUE(client->write(bytesOf("GET /ui/" + handler->token() + "/api/status HTTP/1.1\r\n")));
  bool ended = false;
  for (int i = 0; i < 50 && !ended; ++i) {
    std::this_thread::sleep_for(200ms);  // the trickle's pace, not a wait for the server
    ended = !client->write(bytesOf("X-Slow: " + std::to_string(i) + "\r\n"));
    client->setReadDeadline(Clock::now());
    std::uint8_t b[64];
    auto n = client->read(b);
    ended = ended || (n.has_value() && *n == 0) ||
            (!n && n.error().message().find("timeout") == std::string::npos);
  }
  EXPECT_TRUE(ended) << "a head sent a line at a time outlived ten times its deadline";
  EXPECT_GE(Clock::now() - began, 1s);
}

TEST_F(PanelTest, ConnectionsOfOtherUsersAreClosedUnanswered) {
  std::vector<std::string> lines;
  std::mutex mu;
  serverLimits.owner = [](const platform::TcpEnds&) -> Result<bool> { return false; };
  server = std::make_unique<PanelServer>(serverLimits);
  auto port = server->listen();
  ASSERT_TRUE(port.has_value());
  handler = std::make_shared<Handler>(app, "0123456789abcdef0123456789abcdef", Hooks{}, *port);
  server->serve(handler, {}, [&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  auto client = dialPanel(*port);
  (void)client->write(bytesOf("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n\r\n"));
  EXPECT_EQ(receiveAll(*client), "") << "another user got an answer";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !lines.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_NE(lines[0].find("refused a connection"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(handler->token()), std::string::npos) << lines[0];
}

TEST_F(PanelTest, EventStreamsBeyondTheirCapAreRefusedAndRequestsStillRun) {
  serverLimits.workers = 6;
  serverLimits.streams = 4;
  start();
  std::vector<std::unique_ptr<platform::TcpConn>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(dialPanel(portNumber));
    ASSERT_TRUE(streams.back()->write(
        bytesOf("GET " + url("api/events") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")));
  }
  ASSERT_TRUE(eventually([&] { return handler->activeStreams() == 4; }));
  auto fifth = get("api/events");
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->status, 503);
  auto r = get("api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LE(server->workerThreads(), 6u);
}

}  // namespace
}  // namespace korvane::ui

namespace korvane::ui {
namespace {

TEST_F(PanelTest, KeptAliveConnectionCarriesTheNextRequestAfterAnUnreadBody) {
  // Browsers keep the connection: the body of a route that does not read it ("{}" to
  // api/logout) must not be taken for the start of the next request.
  httplib::Client keep("127.0.0.1", portNumber);
  keep.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto out = keep.Post(url("api/logout"), "{}", "application/json");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200);
    auto st = keep.Get(url("api/status"));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 200) << st->body;
  }
  // A large unread body ends that connection instead of being read away by a worker.
  auto big = keep.Post(url("api/logout"), std::string(200000, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  auto after = get("api/status");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

}  // namespace
}  // namespace korvane::ui
