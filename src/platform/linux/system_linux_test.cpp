/*
 * Compares homeDir and hostName with what the C library reports directly, changing HOME through
 * setEnv and restoring it afterwards.
 */
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/system.h"

namespace korvane::platform {
namespace {

// Puts HOME back as it was when the test ends.
class HomeGuard {
 public:
  HomeGuard() : old_(getEnv("HOME")) {}
  ~HomeGuard() { setEnv("HOME", old_); }

 private:
  std::optional<std::string> old_;
};

TEST(LinuxSystemTest, HomeFolderComesFromHomeThenThePasswordDatabase) {
  HomeGuard guard;
  setEnv("HOME", "/srv/someone");
  EXPECT_EQ(homeDir().value_or("?"), "/srv/someone");

  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Copied at once, because getpwuid returns static storage that a later call may overwrite.
  const std::string fromDb = pw->pw_dir;
  // HOME unset and HOME set to an empty string must both lead to the password database.
  for (const std::optional<std::string>& home : {std::optional<std::string>{},
                                                 std::optional<std::string>{""}}) {
    setEnv("HOME", home);
    auto got = homeDir();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, fromDb);
  }
}

TEST(LinuxSystemTest, HostNameMatchesTheKernel) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(hostName().value_or("?"), buf);
}

}  // namespace
}  // namespace korvane::platform
