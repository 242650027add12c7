/*
 * Runs the file interface against real files in each test's own TempDir. One test takes a file
 * through create, write, sync, close and reopen; the other moves files with renameNoReplace. Both
 * check that a taken name gives an error fileExistsError() recognises and leaves the old content
 * alone.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "platform/fs.h"
#include "platform/test_temp_dir.h"

namespace korvane::platform {
namespace {

TEST(File, CreateNewWritesReadsAndNeverTakesAnExistingName) {
  testing::TempDir dir;
  const std::string path = dir.file("new.bin");
  auto f = File::createNew(path, 0644);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE((*f)->write(bytesOf("hello ")));
  ASSERT_TRUE((*f)->write(bytesOf("world")));
  ASSERT_TRUE((*f)->sync());
  ASSERT_TRUE((*f)->close());

  auto again = File::createNew(path, 0644);
  ASSERT_FALSE(again);
  EXPECT_TRUE(fileExistsError(again.error())) << again.error().message();
  EXPECT_EQ(readFile(path).value(), "hello world");

  auto r = File::openRead(path);
  ASSERT_TRUE(r);
  std::string got;
  // Four bytes against eleven of content force several reads. A read may fill less than the
  // buffer, so only a count of 0 ends the loop.
  std::uint8_t buf[4];
  for (;;) {
    auto n = (*r)->read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "hello world");
  EXPECT_FALSE(File::openRead(dir.file("missing")));
}

TEST(File, RenameNoReplaceKeepsTheExistingFile) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("from"), "new", 0644));
  ASSERT_TRUE(writeFile(dir.file("to"), "old", 0644));
  auto refused = renameNoReplace(dir.file("from"), dir.file("to"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fileExistsError(refused.error())) << refused.error().message();
  EXPECT_EQ(readFile(dir.file("to")).value(), "old");
  EXPECT_EQ(readFile(dir.file("from")).value(), "new");
  ASSERT_TRUE(renameNoReplace(dir.file("from"), dir.file("free")));
  EXPECT_EQ(readFile(dir.file("free")).value(), "new");
  EXPECT_FALSE(fileExists(dir.file("from")));
  auto missing = renameNoReplace(dir.file("gone"), dir.file("other"));
  ASSERT_FALSE(missing);
  // A missing source fails too, but must not be mistaken for a taken name.
  EXPECT_FALSE(fileExistsError(missing.error()));
}

}  // namespace
}  // namespace korvane::platform
