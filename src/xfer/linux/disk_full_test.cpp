// A receive folder on a small tmpfs that fills up part way through a file.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "xfer/service.h"
#include "xfer/test_support.h"

namespace korvane::xfer {
namespace {

using testing::filesIn;
using testing::MemorySource;
using testing::patternBytes;

// A receive folder on a tmpfs of 1 MiB, for a test that runs as root.
class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    std::filesystem::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
  }

  platform::testing::TempDir dir;
  const std::string disk = dir.file("disk");
  bool mounted = false;
};

TEST_F(DiskFull, ReceiveThatRunsOutOfSpaceFailsAndLeavesNothing) {
  const Options o = testing::quickOptions(testing::freePort());
  Service alpha(dir.file("a"), nullptr, o);
  Service beta(disk + "/inbox", nullptr, o);
  ASSERT_TRUE(beta.Listen("127.0.0.2"));
  beta.SetAuto(true);
  const std::string data = patternBytes(4 * 1024 * 1024);
  auto id = alpha.Send("127.0.0.2", "beta", "big.bin", std::make_unique<MemorySource>(data),
                       static_cast<std::int64_t>(data.size()));
  ASSERT_TRUE(id);
  const Item sent = testing::finalItem(alpha, *id);
  EXPECT_EQ(sent.status, "error") << "the sender must not count the file as delivered";
  ASSERT_TRUE(testing::waitFor([&] { return !beta.Items().empty() && testing::isFinal(beta.Items()[0].status); }));
  const Item got = beta.Items()[0];
  EXPECT_EQ(got.status, "error");
  EXPECT_EQ(got.error, "保存文件失败");
  EXPECT_TRUE(filesIn(disk + "/inbox").empty()) << filesIn(disk + "/inbox").front();
}

// A file small enough to sit whole in the socket buffers: the sender has handed over every
// byte before the receiver finds the disk full, and only the receipt tells it the file is lost.
TEST_F(DiskFull, SmallFileTheReceiverCannotStoreIsNotCountedDelivered) {
  std::ofstream(disk + "/ballast", std::ios::binary) << std::string(900 * 1024, 'b');

  const Options o = testing::quickOptions(testing::freePort());
  Service alpha(dir.file("a"), nullptr, o);
  Service beta(disk + "/inbox", nullptr, o);
  ASSERT_TRUE(beta.Listen("127.0.0.2"));
  beta.SetAuto(true);
  const std::string data = patternBytes(300 * 1024);
  auto id = alpha.Send("127.0.0.2", "beta", "small.bin", std::make_unique<MemorySource>(data),
                       static_cast<std::int64_t>(data.size()));
  ASSERT_TRUE(id);
  const Item sent = testing::finalItem(alpha, *id);
  EXPECT_EQ(sent.status, "error") << "the sender must not count the file as delivered";
  ASSERT_TRUE(testing::waitFor([&] { return !beta.Items().empty() && testing::isFinal(beta.Items()[0].status); }));
  EXPECT_EQ(beta.Items()[0].error, "保存文件失败");
  EXPECT_TRUE(filesIn(disk + "/inbox").empty());
}

}  // namespace
}  // namespace korvane::xfer
