// The owner of a real loopback connection as Windows reports it: our own client, found in the
// TCP owner table and compared by its process token's user, is ours; a socket nobody has is not.
#include <gtest/gtest.h>

#include "platform/socket_owner.h"
#include "platform/tcp.h"

namespace korvane::platform {
namespace {

TcpEnds endsOf(const TcpConn& accepted) {
  const auto split = [](const std::string& a, std::string& ip, int& port) {
    const auto colon = a.rfind(':');
    ip = a.substr(0, colon);
    port = std::stoi(a.substr(colon + 1));
  };
  TcpEnds e;
  split(accepted.localAddress(), e.localIp, e.localPort);
  split(accepted.remoteAddress(), e.remoteIp, e.remotePort);
  return e;
}

TEST(SocketOwnerWindows, OurOwnClientIsOursAndAnUnknownSocketIsNot) {
  if (!socketOwnersKnown()) GTEST_SKIP() << "this system (Wine) lists sockets without their owning process";
  auto listener = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  auto client = TcpConn::dial((*listener)->localAddress(), std::chrono::seconds(10));
  ASSERT_TRUE(client.has_value());
  auto accepted = (*listener)->accept();
  ASSERT_TRUE(accepted.has_value());
  auto mine = peerIsSameUser(endsOf(**accepted));
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  EXPECT_TRUE(*mine);
  EXPECT_FALSE(peerIsSameUser(TcpEnds{"127.0.0.1", 1, "127.0.0.1", 2}).value_or(false));
}

TEST(SocketOwnerWindows, WithoutAnOwnerEveryConnectionIsRefused) {
  // Where the table names no process (Wine), the check fails closed rather than open.
  auto listener = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  auto client = TcpConn::dial((*listener)->localAddress(), std::chrono::seconds(10));
  ASSERT_TRUE(client.has_value());
  auto accepted = (*listener)->accept();
  ASSERT_TRUE(accepted.has_value());
  auto mine = peerIsSameUser(endsOf(**accepted));
  if (socketOwnersKnown()) {
    ASSERT_TRUE(mine.has_value()) << mine.error().message();
    EXPECT_TRUE(*mine);
  } else {
    EXPECT_FALSE(mine.value_or(false));
  }
}

}  // namespace
}  // namespace korvane::platform
