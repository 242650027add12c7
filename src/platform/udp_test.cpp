// The UDP socket contract, the same on every platform: exclusive binds, a receive that
// shutdown() wakes, and address texts.
#include "platform/udp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace korvane::platform {
namespace {

std::unique_ptr<UdpSocket> bindLoopback() {
  auto local = resolveUdpAddress("127.0.0.1:0");
  EXPECT_TRUE(local.has_value());
  auto socket = UdpSocket::bind(*local);
  EXPECT_TRUE(socket.has_value()) << socket.error().message();
  return std::move(*socket);
}

TEST(UdpTest, AddressTexts) {
  struct Case {
    std::string in;
    std::string want;  // "" when the text must be refused
  };
  const Case cases[] = {
      {"127.0.0.1:53", "127.0.0.1:53"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"[::1]:5353", "[::1]:5353"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:99999", ""},
      {"127.0.0.1:-1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1", ""},
      {"::1:53", ""},
      {"localhost:53", ""},
      {"", ""},
      {":53", ""},
      {"[]:53", ""},
      // The resolver reads a C string: a NUL must not cut the host short to "127.0.0.1".
      {std::string("127.0.0.1\0junk:53", 17), ""},
  };
  for (const auto& c : cases) {
    auto a = resolveUdpAddress(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(a.has_value()) << c.in;
    } else {
      ASSERT_TRUE(a.has_value()) << c.in << ": " << a.error().message();
      EXPECT_EQ(udpAddressText(*a), c.want);
    }
  }
  EXPECT_EQ(udpAddressText(UdpAddress{}), "");
}

TEST(UdpTest, SendReceiveAndExclusiveBind) {
  auto a = bindLoopback();
  auto b = bindLoopback();
  const std::string aAddr = a->localAddress();
  ASSERT_TRUE(aAddr.starts_with("127.0.0.1:")) << aAddr;
  EXPECT_NE(aAddr, "127.0.0.1:0");

  const std::vector<std::uint8_t> ping = {1, 2, 3, 0, 4};
  ASSERT_TRUE(b->sendTo(ping, *resolveUdpAddress(aAddr)).has_value());
  std::vector<std::uint8_t> buffer(64);
  UdpAddress from;
  auto n = a->receiveFrom(buffer, from);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)), ping);
  EXPECT_EQ(udpAddressText(from), b->localAddress());

  // Replying to the sender's address reaches it; a longer datagram is cut to the buffer.
  const std::vector<std::uint8_t> pong(100, 7);
  ASSERT_TRUE(a->sendTo(pong, from).has_value());
  std::vector<std::uint8_t> small(10);
  n = b->receiveFrom(small, from);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 10u);

  // A port in use is not shared.
  auto again = UdpSocket::bind(*resolveUdpAddress(aAddr));
  EXPECT_FALSE(again.has_value());
}

TEST(UdpTest, ShutdownWakesABlockedReceive) {
  auto socket = bindLoopback();
  auto other = bindLoopback();
  const auto to = *resolveUdpAddress(socket->localAddress());
  std::atomic<int> received{0};
  Result<std::size_t> last = 0;
  std::thread receiver([&] {
    std::vector<std::uint8_t> buffer(16);
    UdpAddress from;
    while ((last = socket->receiveFrom(buffer, from))) received.fetch_add(1);
  });
  // Once the first datagram is through, the receiver is on its way back into a wait that
  // only shutdown() can end.
  ASSERT_TRUE(other->sendTo(std::vector<std::uint8_t>{1}, to).has_value());
  while (received.load() == 0) std::this_thread::yield();
  socket->shutdown();
  receiver.join();
  EXPECT_FALSE(last.has_value());
  EXPECT_EQ(received.load(), 1);

  // Later receives fail at once, even with a datagram waiting.
  ASSERT_TRUE(other->sendTo(std::vector<std::uint8_t>{2}, to).has_value());
  std::vector<std::uint8_t> buffer(16);
  UdpAddress from;
  EXPECT_FALSE(socket->receiveFrom(buffer, from).has_value());
  socket->shutdown();

  const std::string addr = socket->localAddress();
  EXPECT_TRUE(socket->close().has_value());
  EXPECT_TRUE(socket->close().has_value());
  // Closed: the port can be bound again.
  auto rebound = UdpSocket::bind(*resolveUdpAddress(addr));
  EXPECT_TRUE(rebound.has_value());
}

}  // namespace
}  // namespace korvane::platform
