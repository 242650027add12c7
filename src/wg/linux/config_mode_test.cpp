#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs.h"
#include "wg/config.h"
#include "wg/test_dir.h"

namespace korvane::wg {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The file holds the private key: only the user may read it, also when an older file lay there
// with looser bits.
TEST(WriteQuickConfigMode, SecretFileAndFolderAreTheUsersOnly) {
  TestDir dir;
  const std::string folder = platform::joinPath(dir.path(), "data");
  const std::string path = platform::joinPath(folder, "korvane0.conf");
  InterfaceConfig c;
  c.PrivateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  ASSERT_TRUE(WriteQuickConfig(path, c));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);

  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteQuickConfig(path, c));
  EXPECT_EQ(modeOf(path), 0600u);
}

}  // namespace
}  // namespace korvane::wg
