// The relay connection against a listener of the test's own on loopback, which plays the relay
// and misbehaves on purpose: frames cut anywhere, a connection closed, a frame too large.
#include "reach/relay_stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tcp.h"
#include "reach/channel_data.h"
#include "reach/stun.h"

namespace korvane::reach {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// What the stream told its owner, waited on with a generous limit.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int connected = 0;
  std::vector<Bytes> frames;
  std::vector<std::string> lost;

  RelayStream::Handlers handlers() {
    return {[this] { note([&] { ++connected; }); },
            [this](std::span<const std::uint8_t> f) { note([&] { frames.emplace_back(f.begin(), f.end()); }); },
            [this](const Error& e) { note([&] { lost.push_back(e.message()); }); }};
  }
  template <class F>
  void note(F f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
  template <class P>
  bool waitFor(P p) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, p);
  }
};

RelayStreamOptions quick() {
  RelayStreamOptions o;
  o.backoffMin = 20ms;
  o.backoffMax = 100ms;
  o.maxFrame = 2048;
  return o;
}

std::unique_ptr<platform::TcpConn> acceptOne(platform::TcpListener& l) {
  auto c = l.accept();
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

TEST(RelayStream, FramesBothWaysThenTheRelayClosesAndTheStreamDialsAgain) {
  auto listener = platform::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  Seen seen;
  RelayStream stream((*listener)->localAddress(), seen.handlers(), quick());
  auto relay = acceptOne(**listener);
  ASSERT_TRUE(relay);
  ASSERT_TRUE(seen.waitFor([&] { return seen.connected == 1; }));

  // Two frames written in three pieces that cut both of them.
  const Bytes stun = *bindingRequest(newTransactionId());
  const Bytes data = *encodeChannelData(0x4000, Bytes{1, 2, 3}, true);
  Bytes both = stun;
  both.insert(both.end(), data.begin(), data.end());
  ASSERT_TRUE(relay->write(std::span(both).first(7)));
  ASSERT_TRUE(relay->write(std::span(both).subspan(7, stun.size())));
  ASSERT_TRUE(relay->write(std::span(both).subspan(7 + stun.size())));
  ASSERT_TRUE(seen.waitFor([&] { return seen.frames.size() == 2; }));
  EXPECT_EQ(seen.frames[0], stun);
  EXPECT_EQ(seen.frames[1], data);

  // The owner's frame reaches the relay whole.
  ASSERT_TRUE(stream.write(data));
  Bytes got(data.size());
  std::size_t have = 0;
  relay->setReadDeadline(std::chrono::steady_clock::now() + 10s);
  while (have < got.size()) {
    auto n = relay->read(std::span(got).subspan(have));
    ASSERT_TRUE(n && *n > 0);
    have += *n;
  }
  EXPECT_EQ(got, data);

  // The relay hangs up: the owner hears why, and a new connection follows.
  relay->shutdown();
  (void)relay->close();
  ASSERT_TRUE(seen.waitFor([&] { return !seen.lost.empty(); }));
  EXPECT_NE(seen.lost[0].find("closed the connection"), std::string::npos) << seen.lost[0];
  auto again = acceptOne(**listener);
  ASSERT_TRUE(again);
  ASSERT_TRUE(seen.waitFor([&] { return seen.connected == 2; }));
  ASSERT_TRUE(again->write(stun));
  ASSERT_TRUE(seen.waitFor([&] { return seen.frames.size() == 3; }));
  stream.stop();
  EXPECT_FALSE(stream.write(data)) << "nothing is written once stopped";
}

// A relay out of step, or one sending more than a frame may hold, is not read further: the
// connection is closed from this side (the relay sees its end) and dialled anew.
TEST(RelayStream, AFrameTooLargeOrBytesStartingNoFrameCloseTheConnection) {
  const Bytes tooLarge = {0x40, 0x00, 0x10, 0x00};  // ChannelData of 4096 bytes, over 2048
  const Bytes garbage = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (const auto& bad : {tooLarge, garbage}) {
    auto listener = platform::TcpListener::listen("127.0.0.1:0");
    ASSERT_TRUE(listener);
    Seen seen;
    RelayStream stream((*listener)->localAddress(), seen.handlers(), quick());
    auto relay = acceptOne(**listener);
    ASSERT_TRUE(relay);
    ASSERT_TRUE(relay->write(bad));
    // Whatever follows is never taken as a frame.
    ASSERT_TRUE(relay->write(*bindingRequest(newTransactionId())));
    ASSERT_TRUE(seen.waitFor([&] { return !seen.lost.empty(); }));
    EXPECT_NE(seen.lost[0].find("relay stream from"), std::string::npos) << seen.lost[0];
    std::uint8_t b[64];
    relay->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto n = relay->read(b);
    EXPECT_TRUE(!n || *n == 0) << "the connection was closed";
    std::lock_guard lock(seen.mu);
    EXPECT_TRUE(seen.frames.empty());
  }
}

TEST(RelayStream, NoRelayListeningMeansDialsAgainWithAPauseAndWritesFail) {
  // A port that was free a moment ago: the dial is refused.
  std::string address;
  {
    auto l = platform::TcpListener::listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    address = (*l)->localAddress();
  }
  Seen seen;
  RelayStream stream(address, seen.handlers(), quick());
  ASSERT_TRUE(seen.waitFor([&] { return seen.lost.size() >= 3; }));
  EXPECT_NE(seen.lost[0].find("refused"), std::string::npos) << seen.lost[0];
  EXPECT_EQ(seen.connected, 0);
  auto s = stream.write(Bytes{0x40, 0, 0, 0});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("not connected"), std::string::npos);
}

}  // namespace
}  // namespace korvane::reach
