/*
 * Pins down the path rules and the behaviour of whole-file reads, writes, renames and listings.
 * The path tests work on text alone and mostly build the expected value with joinPath or
 * cleanPath, so they hold for either separator. The file tests each work in a TempDir of their own
 * and check failures as closely as successes: what was on disk before a refused call must still be
 * there after it.
 */
#include "platform/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/test_temp_dir.h"

namespace korvane::platform {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;

// These relations hold whatever the platform's separator is.
TEST(PathTest, JoinAndCleanResolveDotsLexically) {
  EXPECT_EQ(joinPath("a", "b"), cleanPath("a/b"));
  // The ".." takes back "b", so a/b/../c comes down to a/c without asking the disk.
  EXPECT_EQ(joinPath("a/b", "../c"), joinPath("a", "c"));
  EXPECT_EQ(cleanPath("a/./b/../c"), joinPath("a", "c"));
  EXPECT_EQ(cleanPath("a//b///"), joinPath("a", "b"));
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_EQ(joinPath("", "b"), "b");
  // An empty path, and one whose parts cancel out, become "." and not an empty string.
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("a/.."), ".");
  EXPECT_EQ(cleanPath("./a"), "a");
  // A leading ".." has nothing to take back and stays. In a/../../b the first ".." cancels "a" and
  // the second remains, which gives ../b.
  EXPECT_EQ(cleanPath("../a"), joinPath("..", "a"));
  EXPECT_EQ(cleanPath("a/../../b"), joinPath("..", "b"));
  EXPECT_EQ(joinPath("dir", "state.json"), cleanPath("dir/./state.json"));
}

TEST(PathTest, BaseAndDirName) {
  const std::string p = joinPath(joinPath("top", "sub"), "file.txt");
  EXPECT_EQ(baseName(p), "file.txt");
  EXPECT_EQ(dirName(p), joinPath("top", "sub"));
  // A trailing separator does not count as an empty last name.
  EXPECT_EQ(baseName("a/b/"), "b");
  EXPECT_EQ(baseName("name"), "name");
  EXPECT_EQ(baseName(""), ".");
  EXPECT_EQ(dirName("name"), ".");
}

TEST(FsTest, WriteAndReadBackExactBytes) {
  TempDir dir;
  const std::string path = dir.file("data.bin");
  // A CRLF, a lone LF, a zero byte and bytes that are not valid UTF-8 would show up line-end
  // translation, a stop at the first zero or a text conversion.
  std::string data("line1\r\nline2\n", 13);
  data.push_back('\0');
  data += "\xff\xfe tail";
  ASSERT_TRUE(writeFile(path, data, 0600));
  auto got = readFile(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, data);

  // Writing a shorter text truncates; nothing of the old content remains.
  ASSERT_TRUE(writeFile(path, "xy", 0600));
  EXPECT_EQ(readFile(path).value_or("?"), "xy");

  ASSERT_TRUE(writeFile(path, "", 0600));
  // The fallback "?" stands for a failed read, so an error cannot pass for the empty content
  // expected here.
  EXPECT_EQ(readFile(path).value_or("?"), "");
}

TEST(FsTest, ReadMissingFileFails) {
  TempDir dir;
  auto got = readFile(dir.file("absent.txt"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("absent.txt"));
}

TEST(FsTest, WriteIntoMissingFolderFails) {
  TempDir dir;
  const std::string path = joinPath(dir.file("no-folder"), "x.txt");
  EXPECT_FALSE(writeFile(path, "x", 0600));
  EXPECT_FALSE(writeFileAtomic(path, "x", 0600));
  // Neither kind of write may create the missing parent on its way to failing.
  EXPECT_FALSE(fileExists(dir.file("no-folder")));
}

TEST(FsTest, AtomicWriteReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  ASSERT_TRUE(writeFileAtomic(path, "old content that is longer", 0600));
  ASSERT_TRUE(writeFileAtomic(path, "new", 0600));
  EXPECT_EQ(readFile(path).value_or("?"), "new");
  // The whole folder is compared, so a temporary file left beside the target fails the test
  // whatever its name.
  auto names = listDir(dir.str());
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("state.json"));
}

TEST(FsTest, FailedAtomicWriteKeepsWhatWasThere) {
  TempDir dir;
  // A folder standing at the target's name cannot be replaced by a file.
  const std::string target = dir.file("target");
  ASSERT_TRUE(makeDirs(target, 0700));
  // The file inside keeps the folder from being empty and shows afterwards that the refused write
  // did not touch its content.
  const std::string inside = joinPath(target, "keep.txt");
  ASSERT_TRUE(writeFile(inside, "kept", 0600));

  auto st = writeFileAtomic(target, "new", 0600);
  EXPECT_FALSE(st);
  EXPECT_TRUE(isDirectory(target));
  EXPECT_EQ(readFile(inside).value_or("?"), "kept");
  auto names = listDir(dir.str());
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("target")) << "the temporary file must be removed";
}

TEST(FsTest, MakeDirsCreatesParentsAndAcceptsExisting) {
  TempDir dir;
  const std::string deep = joinPath(joinPath(dir.file("a"), "b"), "c");
  ASSERT_TRUE(makeDirs(deep, 0700));
  EXPECT_TRUE(isDirectory(deep));
  EXPECT_TRUE(makeDirs(deep, 0700)) << "an existing folder is fine";

  const std::string file = dir.file("plain");
  ASSERT_TRUE(writeFile(file, "x", 0600));
  EXPECT_FALSE(makeDirs(file, 0700)) << "a file in the way is an error";
  // Here the file stands where a parent is needed, so the failure comes on the way down and not at
  // the last name.
  EXPECT_FALSE(makeDirs(joinPath(file, "sub"), 0700));
}

TEST(FsTest, RemoveFile) {
  TempDir dir;
  const std::string path = dir.file("gone.txt");
  EXPECT_TRUE(removeFile(path)) << "removing what is not there succeeds";
  ASSERT_TRUE(writeFile(path, "x", 0600));
  EXPECT_TRUE(removeFile(path));
  EXPECT_FALSE(fileExists(path));
}

TEST(FsTest, RenameReplacesExistingTarget) {
  TempDir dir;
  const std::string from = dir.file("a.partial");
  const std::string to = dir.file("a");
  ASSERT_TRUE(writeFile(from, "new", 0600));
  ASSERT_TRUE(writeFile(to, "old", 0600));
  // Unlike renameNoReplace, this rename overwrites a target that exists; the source name is gone
  // afterwards.
  ASSERT_TRUE(renameFile(from, to));
  EXPECT_FALSE(fileExists(from));
  EXPECT_EQ(readFile(to).value_or("?"), "new");
  EXPECT_FALSE(renameFile(dir.file("missing"), dir.file("other")));
}

TEST(FsTest, ExistenceAndKind) {
  TempDir dir;
  const std::string file = dir.file("f");
  const std::string sub = dir.file("d");
  ASSERT_TRUE(writeFile(file, "x", 0600));
  ASSERT_TRUE(makeDirs(sub, 0700));
  struct Case {
    std::string path;
    bool exists;
    bool directory;
  };
  // A folder counts as existing too, so fileExists alone does not tell that a path can be read as
  // a file.
  for (const Case& c : {Case{file, true, false}, Case{sub, true, true},
                        Case{dir.file("none"), false, false}}) {
    EXPECT_EQ(fileExists(c.path), c.exists) << c.path;
    EXPECT_EQ(isDirectory(c.path), c.directory) << c.path;
  }
}

TEST(FsTest, ListDirGivesSortedNames) {
  TempDir dir;
  // Created out of order, so that the sorted result cannot simply be the order of creation.
  for (const char* n : {"b.txt", "a.txt", "c"}) ASSERT_TRUE(writeFile(dir.file(n), "x", 0600));
  ASSERT_TRUE(makeDirs(dir.file("sub"), 0700));
  auto names = listDir(dir.str());
  ASSERT_TRUE(names) << names.error().message();
  // Folders are listed among the files, by bare name, and "." and ".." are left out.
  EXPECT_THAT(*names, ElementsAre("a.txt", "b.txt", "c", "sub"));
  EXPECT_FALSE(listDir(dir.file("missing")));
}

}  // namespace
}  // namespace korvane::platform
