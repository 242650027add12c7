// A receive folder on a small tmpfs that fills up part way through a file.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "xfer/service.h"
#include "xfer/test_support.h"

namespace korvane::xfer {
namespace {

using testing::filesIn;
using testing::MemorySource;
using testing::patternBytes;

TEST(DiskFull, ReceiveThatRunsOutOfSpaceFailsAndLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  platform::testing::TempDir dir;
  const std::string disk = dir.file("disk");
  std::filesystem::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};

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

}  // namespace
}  // namespace korvane::xfer
