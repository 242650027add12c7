#include <signal.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "platform/file.h"
#include "platform/tcp.h"
#include "platform/test_loopback.h"
#include "platform/test_temp_dir.h"

namespace korvane::platform {
namespace {

// sendfile raises SIGPIPE at a closed peer, which by default ends the program: the send only
// fails, and leaves no signal waiting for whoever unblocks it later.
TEST(TcpSendFileLinux, ClosedPeerRaisesNoSigpipe) {
  struct sigaction old {};
  struct sigaction dflt {};
  dflt.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dflt, &old), 0);

  testing::TempDir dir;
  const std::string path = dir.file("data.bin");
  {
    auto w = File::createNew(path, 0600);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write(bytesOf(std::string(16 * 1024 * 1024, 'x'))));
    ASSERT_TRUE((*w)->close());
  }
  auto file = File::openRead(path);
  ASSERT_TRUE(file);
  auto pair = testing::loopbackPair();
  ASSERT_TRUE(pair.client && pair.accepted);
  ASSERT_TRUE(pair.accepted->close());
  pair.client->setWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  Result<std::size_t> n = std::size_t{1};
  while (n && *n > 0) n = pair.client->sendFile(**file, 256 * 1024);
  EXPECT_FALSE(n);

  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace korvane::platform
