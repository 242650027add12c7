// The request gate against real loopback clients: heads are handed on only when complete and
// within their caps, slow and oversized heads end without a thread, other users' connections
// are closed unread, and the oldest unfinished head makes room at the cap.
#include "platform/request_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "platform/tcp.h"

namespace korvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The fixture runs the gate's loop on its own thread and moves each handed-on connection into
// `ready`, where the test thread collects it with nextReady. Whatever both threads touch goes
// through `mu`.
class GateTest : public ::testing::Test {
 protected:
  // Runs before the members go: destroying a `loop` that is still joinable would terminate the
  // process. A test that never started a gate is fine too.
  ~GateTest() override { stop(); }

  // Binds port 0, so tests can't collide on a fixed port. A gate started earlier has to be stopped
  // first, because assigning to a joinable std::thread terminates the process.
  void start(GateLimits limits = {}, OwnerCheck owner = [](const TcpEnds&) -> Result<bool> { return true; }) {
    if (limits.tooLargeAnswer.empty()) limits.tooLargeAnswer = "HTTP/1.1 431 Too Large\r\nConnection: close\r\n\r\n";
    auto g = RequestGate::listen("127.0.0.1", 0, limits, std::move(owner), [this](const std::string& line) {
      std::lock_guard lock(mu);
      logLines.push_back(line);
    });
    ASSERT_TRUE(g.has_value()) << g.error().message();
    gate = std::move(*g);
    // `gate` is set before the thread exists, so the loop sees it without a lock. It stays
    // unchanged until stop() has joined the thread.
    loop = std::thread([this] {
      auto st = gate->run([this](std::unique_ptr<GateConn> c) {
        std::lock_guard lock(mu);
        ready.push_back(std::move(c));
        changed.notify_all();
      });
      EXPECT_TRUE(st.has_value()) << st.error().message();
    });
  }

  // The order matters: shutdown makes run() return, join waits for that, and only then may the
  // gate be destroyed. A null `gate` makes a repeated call do nothing.
  void stop() {
    if (!gate) return;
    gate->shutdown();
    loop.join();
    gate.reset();
  }

  std::unique_ptr<TcpConn> dial() {
    auto c = TcpConn::dial("127.0.0.1:" + std::to_string(gate->port()), 10s);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // A void function because ASSERT_TRUE returns without a value; a failure leaves only this
  // helper, and the test body goes on.
  static void send(TcpConn& c, std::string_view text) { ASSERT_TRUE(c.write(bytesOf(text))); }

  // What the client receives until the server closes (or `limit` passes: then `closed` is false).
  static std::string receiveAll(TcpConn& c, bool& closed, std::chrono::seconds limit = 20s) {
    // One absolute deadline for the whole loop, so a peer sending small pieces can't extend the
    // wait.
    c.setReadDeadline(Clock::now() + limit);
    std::string out;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = c.read(buf);
      if (!n || *n == 0) {
        // A clean end (0 bytes) and a reset both count as closed. Only an error whose text
        // contains "timeout" means that the server still held the connection.
        closed = n.has_value() || n.error().message().find("timeout") == std::string::npos;
        return out;
      }
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
  }

  // Hands out connections in the order they became ready, or null after `limit`. The predicate is
  // tested before waiting, so a connection that arrived earlier isn't missed.
  std::unique_ptr<GateConn> nextReady(std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu);
    if (!changed.wait_for(lock, limit, [&] { return !ready.empty(); })) return nullptr;
    auto c = std::move(ready.front());
    ready.erase(ready.begin());
    return c;
  }

  // A snapshot: zero means nothing is queued right now, so tests ask after an event that shows the
  // gate has dealt with the connection.
  std::size_t readyCount() {
    std::lock_guard lock(mu);
    return ready.size();
  }

  // Polls every 5 ms without holding `mu`, so `cond` may lock it. The last check after the limit
  // catches a condition that came true during the final sleep.
  static bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }

  // Null while no gate runs, which is what stop() tests.
  std::unique_ptr<RequestGate> gate;
  std::thread loop;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::unique_ptr<GateConn>> ready;  // guarded by mu
  std::vector<std::string> logLines;             // guarded by mu
};

// Asks for no more than `n` bytes, so anything behind them stays readable on the connection. An
// early end or error shortens the result, and the caller's comparison then shows what did arrive.
std::string readAllBuffered(GateConn& c, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const long r = c.read(out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

TEST_F(GateTest, CompleteHeadIsHandedOnWithWhatFollowed) {
  start();
  auto client = dial();
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n";
  send(*client, head);
  // Half a head is not enough to get a worker.
  ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
  // Meaningful only after waiting() reached 1: before that, zero could just mean the gate had not
  // accepted the client yet.
  EXPECT_EQ(readyCount(), 0u);
  // The blank line completes the head while "BO" travels with it, so body bytes the gate may have
  // read along must still come out of the connection.
  send(*client, "\r\nBO");
  auto conn = nextReady();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->ends().remotePort, std::stoi(client->localAddress().substr(client->localAddress().rfind(':') + 1)));
  EXPECT_EQ(conn->ends().localPort, gate->port());
  send(*client, "DY");
  // The 6 bytes past `head` are the blank line's 2 and the 4 of "BODY", of which the last two were
  // sent after the hand-over.
  EXPECT_EQ(readAllBuffered(*conn, head.size() + 6), head + "\r\nBODY");
  ASSERT_EQ(conn->write("answer", 6), 6);
  // Destroying the connection closes it, which is what lets receiveAll finish with `closed` true.
  conn.reset();
  bool closed = false;
  EXPECT_EQ(receiveAll(*client, closed), "answer");
  EXPECT_TRUE(closed);
}

TEST_F(GateTest, HeadsBeyondTheCapsAreRefusedUnserved) {
  GateLimits limits;
  limits.maxHeadBytes = 4096;
  limits.maxHeaderLines = 8;
  start(limits);
  std::string manyLines = "GET / HTTP/1.1\r\n";
  // Nine header lines against a cap of eight, in only 16 + 9 * 8 = 88 bytes, so the line cap alone
  // must trigger. There is no blank line: the refusal can't wait for the end of the head.
  for (int i = 0; i < 9; ++i) manyLines += "X-" + std::to_string(i) + ": y\r\n";
  // A single header line, well under the line cap, whose 5000 letters exceed the 4096 bytes; the
  // next text does the same within the request line.
  const std::string longLine = "GET / HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n";
  const std::string longRequestLine = "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n";
  for (const std::string& text : {manyLines, longLine, longRequestLine}) {
    auto client = dial();
    send(*client, text);
    bool closed = false;
    const std::string answer = receiveAll(*client, closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << text.substr(0, 40) << ": " << answer;
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(readyCount(), 0u);
  // Within the caps the same shapes pass.
  std::string eight = "GET / HTTP/1.1\r\n";
  // Exactly eight lines pass, so the cap is inclusive and neither the request line nor the closing
  // blank line counts towards it.
  for (int i = 0; i < 8; ++i) eight += "X-" + std::to_string(i) + ": y\r\n";
  auto client = dial();
  send(*client, eight + "\r\n");
  EXPECT_TRUE(nextReady());
}

TEST_F(GateTest, EndlessHeaderFloodIsCutAfterTheCap) {
  start();
  auto client = dial();
  // If the server stopped reading but kept the connection open, a write would block on full
  // buffers; the deadline turns that into a failure that ends the loop.
  client->setWriteDeadline(Clock::now() + 60s);
  // A block of at least 64 KiB without a blank line, so however often it is repeated the head
  // never completes.
  const std::string lines = [] {
    std::string s = "GET / HTTP/1.1\r\nHost: wrong.example\r\n";
    while (s.size() < 65536) s += "X-Flood: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    return s;
  }();
  std::size_t sent = 0;
  // Bounds the loop at 256 MiB in case the server reads on without end; the check below then
  // fails, since it allows less than 64 MiB.
  constexpr std::size_t kMost = 256u << 20;
  while (sent < kMost) {
    if (!client->write(bytesOf(lines))) break;
    sent += lines.size();
  }
  // Only what the two socket buffers hold can have gone out after the server stopped reading.
  EXPECT_LT(sent, 64u << 20) << "the server kept reading header lines";
  EXPECT_EQ(readyCount(), 0u);
}

TEST_F(GateTest, TrickledHeadEndsAtItsDeadline) {
  GateLimits limits;
  limits.headDeadline = 1s;
  start(limits);
  auto client = dial();
  const auto began = Clock::now();
  send(*client, "GET / HTTP/1.1\r\n");
  bool ended = false;
  // One header line every 200 ms would keep a per-read limit happy forever.
  for (int i = 0; i < 50 && !ended; ++i) {
    std::this_thread::sleep_for(200ms);
    ended = !client->write(bytesOf("X-Slow: 1\r\n"));
    if (!ended) {
      // A deadline of now turns the read into a poll: with nothing arrived it fails and the loop
      // goes on, while 0 bytes mean that the server has closed.
      client->setReadDeadline(Clock::now());
      std::uint8_t b[16];
      auto n = client->read(b);
      ended = n.has_value() && *n == 0;
    }
  }
  EXPECT_TRUE(ended) << "a trickled head outlived ten times its deadline";
  // Guards the other side: a gate that dropped the connection at once would also set `ended`.
  EXPECT_GE(Clock::now() - began, 1s);
  EXPECT_EQ(readyCount(), 0u);
}

TEST_F(GateTest, OtherUsersGetAClosedConnectionAndALogLine) {
  struct Case {
    std::string name;
    Result<bool> answer;
  };
  // A definite "no" and a failed lookup must have the same outcome, since only true lets a
  // connection in.
  const std::vector<Case> cases = {{"another user", Result<bool>(false)},
                                   {"unknown socket", Result<bool>(std::unexpected(Error("no such socket")))}};
  for (const auto& c : cases) {
    // Ends the previous case's gate before the log is cleared, so none of its lines can land in
    // this case's log.
    stop();
    {
      std::lock_guard lock(mu);
      logLines.clear();
    }
    const Result<bool> answer = c.answer;
    // Atomic because the owner check is called from the gate's side while the test thread reads
    // the count.
    std::atomic<int> asked{0};
    start({}, [&](const TcpEnds& ends) -> Result<bool> {
      EXPECT_EQ(ends.localPort, gate ? gate->port() : ends.localPort);
      asked++;
      return answer;
    });
    auto client = dial();
    const std::string port = client->localAddress().substr(client->localAddress().rfind(':') + 1);
    (void)client->write(bytesOf("GET /ui/0123456789abcdef0123456789abcdef/ HTTP/1.1\r\n\r\n"));
    bool closed = false;
    // Empty, not a 431 or any other answer: a refused client learns nothing from the server.
    EXPECT_EQ(receiveAll(*client, closed), "") << c.name;
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(asked.load(), 1) << c.name;
    EXPECT_EQ(readyCount(), 0u) << c.name;
    // The line may be logged after the client has seen the close, so it is waited for. The lambda
    // locks `mu` itself, hence the test takes the lock only afterwards.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return !logLines.empty();
    })) << c.name;
    std::lock_guard lock(mu);
    ASSERT_EQ(logLines.size(), 1u) << c.name;
    EXPECT_NE(logLines[0].find("refused a connection from 127.0.0.1:" + port), std::string::npos) << logLines[0];
    // The path the client sent must not show up in the log.
    EXPECT_EQ(logLines[0].find("0123456789abcdef"), std::string::npos) << logLines[0];
  }
}

TEST_F(GateTest, AtTheCapTheOldestUnfinishedHeadMakesRoom) {
  GateLimits limits;
  limits.maxWaiting = 4;
  start(limits);
  std::vector<std::unique_ptr<TcpConn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(dial());
    send(*held.back(), "GET / HTTP/1.1\r\n");
    // Waiting after each client fixes the order of arrival, which makes held[0] the oldest for
    // certain.
    ASSERT_TRUE(eventually([&] { return gate->waiting() == held.size(); }));
  }
  auto fresh = dial();
  // The fifth connection against a cap of four; its head is complete, so it should be served once
  // room is made.
  send(*fresh, "GET / HTTP/1.1\r\n\r\n");
  auto served = nextReady();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->ends().remotePort,
            std::stoi(fresh->localAddress().substr(fresh->localAddress().rfind(':') + 1)));
  bool closed = false;
  EXPECT_EQ(receiveAll(*held[0], closed), "");
  EXPECT_TRUE(closed) << "the oldest head was kept";
  // Completing the other three heads shows that just one connection was dropped to make room.
  for (std::size_t i = 1; i < held.size(); ++i) {
    EXPECT_TRUE(held[i]->write(bytesOf("\r\n"))) << i;
  }
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(nextReady()) << i;
}

TEST_F(GateTest, KeptAliveConnectionsComeBackForTheirNextHead) {
  start();
  auto client = dial();
  const std::string first = "GET /1 HTTP/1.1\r\n\r\n", second = "GET /2 HTTP/1.1\r\n\r\n";
  // Both at once: the second head is already buffered when the first is served.
  send(*client, first + second);
  auto conn = nextReady();
  ASSERT_TRUE(conn);
  EXPECT_EQ(readAllBuffered(*conn, first.size()), first);
  // The second head may already sit in the connection's buffer, so the gate must look there first:
  // waiting for the socket to become readable could last forever.
  gate->resume(std::move(conn));
  conn = nextReady();
  ASSERT_TRUE(conn);
  EXPECT_EQ(readAllBuffered(*conn, second.size()), second);
  gate->resume(std::move(conn));
  // With nothing buffered, the connection counts as waiting again; sending only after that
  // exercises the wait for new bytes.
  ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
  send(*client, first);
  conn = nextReady();
  ASSERT_TRUE(conn);
  EXPECT_EQ(readAllBuffered(*conn, first.size()), first);
}

TEST(SocketOwnerTable, ProcNetTcpLines) {
  // As the kernel prints it: the first line is the listener, then both ends of one connection.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:A1B2 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0\n"
      "   1: 0100007F:D431 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000 65534        0 2 1 0\n"
      "   2: 0100007F:A1B2 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0\n"
      "   3: 0200007F:D431 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000        0 4 1 0\n";
  struct Case {
    std::string localIp;
    int localPort;
    std::string remoteIp;
    int remotePort;
    std::optional<std::uint32_t> want;
  };
  for (const Case& c : {Case{"127.0.0.1", 0xD431, "127.0.0.1", 0xA1B2, 65534u},
                        Case{"127.0.0.1", 0xA1B2, "127.0.0.1", 0xD431, 0u},
                        Case{"127.0.0.2", 0xD431, "127.0.0.1", 0xA1B2, 1000u},
                        Case{"127.0.0.1", 0xD432, "127.0.0.1", 0xA1B2, std::nullopt},
                        Case{"127.0.0.1", 0xD431, "127.0.0.1", 0xA1B3, std::nullopt},
                        Case{"127.0.0.300", 0xD431, "127.0.0.1", 0xA1B2, std::nullopt},
                        Case{"::1", 0xD431, "127.0.0.1", 0xA1B2, std::nullopt}}) {
    EXPECT_EQ(procNetTcpOwner(table, c.localIp, c.localPort, c.remoteIp, c.remotePort), c.want)
        << c.localIp << ":" << c.localPort << " " << c.remoteIp << ":" << c.remotePort;
  }
  // Lines with too few fields are skipped, not treated as errors.
  EXPECT_EQ(procNetTcpOwner("garbage\n1: x y z\n", "127.0.0.1", 1, "127.0.0.1", 2), std::nullopt);
}

TEST(SocketOwnerTable, WindowsOwnerRows) {
  // Addresses as in_addr read on a little-endian machine, ports in network order.
  const std::uint32_t loop1 = 0x0100007F, loop2 = 0x0200007F;
  // Swaps the two low bytes: 8080 is 0x1F90 and becomes 0x901F.
  const auto port = [](std::uint32_t p) { return ((p & 0xff) << 8) | (p >> 8); };
  const TcpOwnerRow rows[] = {
      {loop1, port(8080), 0, 0, 10},                    // the listener
      {loop1, port(8080), loop1, port(50001), 10},      // our accepted end
      {loop1, port(50001), loop1, port(8080), 4242},    // the connecting program's end
      {loop2, port(50002), loop1, port(8080), 5151},    // another client from 127.0.0.2
  };
  struct Case {
    TcpEnds ends;
    std::optional<std::uint32_t> want;
  };
  for (const Case& c : {Case{{"127.0.0.1", 8080, "127.0.0.1", 50001}, 4242u},
                        Case{{"127.0.0.1", 8080, "127.0.0.2", 50002}, 5151u},
                        Case{{"127.0.0.1", 8080, "127.0.0.1", 50002}, std::nullopt},
                        Case{{"127.0.0.1", 8081, "127.0.0.1", 50001}, std::nullopt},
                        Case{{"localhost", 8080, "127.0.0.1", 50001}, std::nullopt}}) {
    EXPECT_EQ(connectingPid(rows, std::size(rows), c.ends), c.want) << c.ends.remoteIp << ":" << c.ends.remotePort;
  }
}

}  // namespace
}  // namespace korvane::platform
