// The owner of a real loopback connection as Windows reports it: our own client, found in the
// TCP owner table and compared by its process token's user, is ours; a socket nobody has is not;
// where the table names no process (Wine) every connection is refused.
#include <gtest/gtest.h>

#include "platform/socket_owner.h"
#include "platform/test_loopback.h"

namespace korvane::platform {
namespace {

TEST(SocketOwnerWindows, OurOwnClientIsOursAndAnUnknownSocketIsNot) {
  if (!socketOwnersKnown()) GTEST_SKIP() << "this system (Wine) lists sockets without their owning process";
  auto pair = testing::loopbackPair();
  ASSERT_TRUE(pair.accepted);
  auto mine = peerIsSameUser(testing::endsOf(*pair.accepted));
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  EXPECT_TRUE(*mine);
  EXPECT_FALSE(peerIsSameUser(TcpEnds{"127.0.0.1", 1, "127.0.0.1", 2}).value_or(false));
}

TEST(SocketOwnerWindows, WithoutAnOwnerEveryConnectionIsRefused) {
  if (socketOwnersKnown()) GTEST_SKIP() << "this system names every socket's owner";
  auto pair = testing::loopbackPair();
  ASSERT_TRUE(pair.accepted);
  EXPECT_FALSE(peerIsSameUser(testing::endsOf(*pair.accepted)).value_or(false));
}

}  // namespace
}  // namespace korvane::platform
