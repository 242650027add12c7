#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"
#include "platform/test_loopback.h"
#include "platform/test_pattern.h"

namespace korvane::platform {
namespace {

using namespace std::chrono_literals;

struct Traffic {
  const char* name;
  std::size_t toPeer;
  std::size_t toClient;
  // The peer answers only once all it was sent has arrived: meanwhile the client's reader sits
  // in read() on a silent connection while its writer keeps running into a full send buffer.
  bool answerAtEnd;
};

class TcpWindowsConcurrencyTest : public ::testing::TestWithParam<Traffic> {};

// The relay connection reads on its own thread while frames are written from another, both
// ends at once. Each direction must keep its own wake-ups: a wait on one side that swallowed
// the other's would leave that side asleep until its deadline with the socket ready.
TEST_P(TcpWindowsConcurrencyTest, ReaderAndWriterOnOneConnectionNeverStallEachOther) {
  const Traffic& t = GetParam();
  auto pair = testing::loopbackPair();
  ASSERT_TRUE(pair.client && pair.accepted);
  const std::string pattern = testing::patternBytes(1u << 20);
  // A stall shows up as an "i/o timeout" instead of a hung test, inside the program's time limit
  // under Wine even if every case stalls.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  for (TcpConn* c : {pair.client.get(), pair.accepted.get()}) {
    c->setReadDeadline(limit);
    c->setWriteDeadline(limit);
  }

  struct Side {
    std::string writeError;
    std::string readError;
    std::size_t got = 0;
    bool same = true;
  };
  const auto writer = [&](TcpConn& c, std::size_t total, std::string& out) {
    std::size_t sent = 0;
    std::size_t step = 1;
    while (sent < total) {
      // Odd, changing sizes, so that sends fill the buffers at many different points.
      step = (step * 7919 + 4093) % 60000 + 1;
      const std::size_t at = sent % pattern.size();
      const std::size_t n = std::min({step, total - sent, pattern.size() - at});
      auto wrote = c.write({reinterpret_cast<const std::uint8_t*>(pattern.data()) + at, n});
      if (!wrote) {
        out = wrote.error().message();
        return;
      }
      sent += n;
    }
  };
  const auto reader = [&](TcpConn& c, std::size_t total, Side& s) {
    std::vector<std::uint8_t> buffer(48 * 1024 + 17);
    while (s.got < total) {
      auto n = c.read(buffer);
      if (!n) {
        s.readError = n.error().message();
        return;
      }
      if (*n == 0) {
        s.readError = "early end after " + std::to_string(s.got) + " bytes";
        return;
      }
      for (std::size_t i = 0; i < *n && s.same; ++i) {
        s.same = buffer[i] == static_cast<std::uint8_t>(pattern[(s.got + i) % pattern.size()]);
      }
      s.got += *n;
    }
  };

  Side client, accepted;
  const auto started = std::chrono::steady_clock::now();
  {
    std::jthread a([&] { writer(*pair.client, t.toPeer, client.writeError); });
    std::jthread b([&] { reader(*pair.client, t.toClient, client); });
    std::jthread c([&] {
      if (!t.answerAtEnd) writer(*pair.accepted, t.toClient, accepted.writeError);
    });
    std::jthread d([&] {
      reader(*pair.accepted, t.toPeer, accepted);
      if (t.answerAtEnd) writer(*pair.accepted, t.toClient, accepted.writeError);
    });
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  for (const auto& [s, want] : {std::pair{&client, t.toClient}, std::pair{&accepted, t.toPeer}}) {
    EXPECT_EQ(s->writeError, "") << "after " << took.count() << " ms";
    EXPECT_EQ(s->readError, "") << "after " << took.count() << " ms";
    EXPECT_EQ(s->got, want);
    EXPECT_TRUE(s->same);
  }
}

constexpr std::size_t kBulk = 64u << 20;
INSTANTIATE_TEST_SUITE_P(Traffic, TcpWindowsConcurrencyTest,
                         ::testing::Values(Traffic{"BothWaysAtOnce", kBulk, kBulk, false},
                                           Traffic{"OneWayWhileTheReaderWaits", kBulk, 1000, true},
                                           Traffic{"MoreInThanOut", kBulk / 8, kBulk, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::platform
