// The owner of a real loopback connection, as the kernel reports it: our own client is ours, a
// client running as nobody is not, and the /proc/net/tcp reading agrees with the kernel's answer.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/other_user_client.h"
#include "platform/socket_owner.h"
#include "platform/tcp.h"
#include "platform/test_loopback.h"

namespace korvane::platform {
namespace {

TEST(SocketOwnerLinux, OurOwnClientIsOurs) {
  auto pair = testing::loopbackPair();
  ASSERT_TRUE(pair.accepted);
  const TcpEnds ends = testing::endsOf(*pair.accepted);
  auto mine = peerIsSameUser(ends);
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  EXPECT_TRUE(*mine);

  // The table kernels without the diagnostic module fall back on says the same.
  std::ifstream in("/proc/net/tcp");
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(procNetTcpOwner(text.str(), ends.remoteIp, ends.remotePort, ends.localIp, ends.localPort), ::geteuid());

  // A socket nobody has is not taken for ours.
  EXPECT_FALSE(peerIsSameUser(TcpEnds{"127.0.0.1", 1, "127.0.0.1", 2}).value_or(false));
}

TEST(SocketOwnerLinux, AnotherUsersClientIsNotOurs) {
  if (auto why = testing::otherUserSkipReason(); !why.empty()) GTEST_SKIP() << why;
  auto listener = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  const int port = std::stoi((*listener)->localAddress().substr((*listener)->localAddress().rfind(':') + 1));
  std::optional<Result<bool>> verdict;
  std::thread server([&] {
    auto accepted = (*listener)->accept();
    ASSERT_TRUE(accepted.has_value());
    std::uint8_t b[1];
    (*accepted)->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    (void)(*accepted)->read(b);  // the client is connected and waiting
    verdict = peerIsSameUser(testing::endsOf(**accepted));
    (*accepted)->close();
  });
  auto r = testing::requestAsOtherUser(port, "x");
  server.join();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->connected);
  ASSERT_TRUE(verdict.has_value());
  ASSERT_TRUE(verdict->has_value()) << verdict->error().message();
  EXPECT_FALSE(**verdict);
}

TEST(SocketOwnerLinux, DescriptorLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const std::uint64_t now = raiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(now, after.rlim_cur == RLIM_INFINITY ? UINT64_MAX : after.rlim_cur);
}

}  // namespace
}  // namespace korvane::platform
