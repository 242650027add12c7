/*
 * Checks the Linux path and file helpers: paths as pure text, files by writing into a temporary
 * folder and reading back modes, contents and error texts. Expected modes are compared with what
 * stat reports, so the helpers are judged by their effect on disk. The umask, the file size limit
 * and signal handling belong to the whole process, so the tests that change them put them back
 * before later tests run.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/fs.h"
#include "platform/test_temp_dir.h"

namespace korvane::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

// Follows symbolic links. The mask 07777 keeps the setuid, setgid and sticky bits, so a folder at
// 01777 is told apart from one at 0777. A failed stat gives all bits set, which no masked mode can
// equal, so a missing file fails the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// Restores the process's umask when the test ends.
class UmaskGuard {
 public:
  // umask() sets the new mask and returns the previous one, so a single call both applies and
  // saves.
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(LinuxPathTest, CleanTable) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A ".." removes the nearest kept name. With none left it stays in a relative path and vanishes
  // at the root: "abc/def/../../.." uses two steps on the names and keeps the third as "..", while
  // "/abc/def/../../.." ends at "/".
  const Case cases[] = {
      {"", "."},           {"abc", "abc"},          {"abc/def", "abc/def"},
      {".", "."},          {"..", ".."},            {"../..", "../.."},
      {"../../abc", "../../abc"},                   {"/abc", "/abc"},
      {"/", "/"},          {"abc/", "abc"},         {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},             {"//abc", "/abc"},
      {"///abc///", "/abc"},                        {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},                   {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},        {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},                        {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},                      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},                   {"/../abc", "/abc"},
      {"abc/./../def", "def"},                      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},        {"..a/b", "..a/b"},
      {".hidden/..x", ".hidden/..x"},
      // No volumes and no '\\' separator here: those are Windows rules.
      {"a\\b/..", "."},                             {"C:/x/..", "C:"},
      {"C:", "C:"},                                 {"//server/share/x", "/server/share/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "clean " << c.in;
}

TEST(LinuxPathTest, JoinBaseDirTable) {
  // Joining nothing stays empty, unlike cleanPath(""), which gives ".".
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("/", "a"), "/a");
  EXPECT_EQ(joinPath("a/", "/b"), "a/b");
  // The joined text is cleaned as a whole, so ".." in the second part can remove a name from the
  // first: "/var/lib/../tmp/x" loses "lib".
  EXPECT_EQ(joinPath("/var/lib", "../tmp/x"), "/var/tmp/x");
  EXPECT_EQ(joinPath("/", ".."), "/");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(baseName("///"), "/");
  EXPECT_EQ(baseName("/a/b.txt"), "b.txt");
  EXPECT_EQ(dirName("/a/b.txt"), "/a");
  EXPECT_EQ(dirName("/b.txt"), "/");
  EXPECT_EQ(dirName("a//b"), "a");
  EXPECT_EQ(dirName(""), ".");
  EXPECT_EQ(dirName("/"), "/");
  EXPECT_EQ(joinPath("C:", "x"), "C:/x");
  EXPECT_EQ(baseName("dir/a\\b"), "a\\b");
  // Neither a colon nor a backslash splits a path here, so both of these are bare names whose
  // folder is ".".
  EXPECT_EQ(dirName("C:x"), ".");
  EXPECT_EQ(dirName("a\\b"), ".");
}

TEST(LinuxFsTest, ModeBitsAreExactWhateverTheUmask) {
  TempDir dir;
  // The kernel takes the umask bits away when a file is created: 0666 under 022 becomes 0644, and
  // under 077 becomes 0600. The exact mode therefore has to be set apart from creation.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    UmaskGuard guard(mask);
    for (int mode : {0600, 0644, 0666}) {
      // A fresh name for each pair makes every write a creation. The numbers appear in decimal, so
      // mask 022 with mode 0644 gives "plain-18-420".
      const std::string plain = dir.file("plain-" + std::to_string(mask) + "-" + std::to_string(mode));
      const std::string atomic = dir.file("atomic-" + std::to_string(mask) + "-" + std::to_string(mode));
      ASSERT_TRUE(writeFile(plain, "x", mode));
      ASSERT_TRUE(writeFileAtomic(atomic, "x", mode));
      EXPECT_EQ(modeOf(plain), static_cast<mode_t>(mode)) << std::oct << mask << " " << mode;
      EXPECT_EQ(modeOf(atomic), static_cast<mode_t>(mode)) << std::oct << mask << " " << mode;
    }
  }
}

TEST(LinuxFsTest, RewritingAFileSetsTheRequestedMode) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  ASSERT_TRUE(writeFile(path, "world readable", 0644));
  // The mode passed to open() counts only when the file is created, so this write must narrow the
  // existing 0644 file explicitly.
  ASSERT_TRUE(writeFile(path, "secret", 0600));
  EXPECT_EQ(modeOf(path), 0600u);
  // Widens the file again first; otherwise the last check would pass on the 0600 left by the plain
  // write.
  ASSERT_TRUE(writeFileAtomic(path, "secret 2", 0644));
  ASSERT_TRUE(writeFileAtomic(path, "secret 3", 0600));
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(LinuxFsTest, MakeDirsGivesEveryCreatedLevelItsMode) {
  TempDir dir;
  UmaskGuard guard(077);
  // The umask applies to this plain mkdir too: 0711 under 077 leaves 0700, the value expected
  // below.
  ASSERT_TRUE(::mkdir(dir.file("existing").c_str(), 0711) == 0);
  const std::string deep = dir.file("existing/a/b");
  ASSERT_TRUE(makeDirs(deep, 0755));
  EXPECT_EQ(modeOf(dir.file("existing")), 0711u & ~0077u) << "existing levels are left alone";
  EXPECT_EQ(modeOf(dir.file("existing/a")), 0755u);
  EXPECT_EQ(modeOf(deep), 0755u);
}

TEST(LinuxFsTest, MakeDirsClosesAnOwnFolderLeftOpen) {
  TempDir dir;
  const std::string data = dir.file("data");
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  // chmod ignores the umask, so the folder is open to everyone whatever mask the test run started
  // with.
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  ASSERT_TRUE(makeDirs(data, 0700));
  EXPECT_EQ(modeOf(data), 0700u);
  // A shared folder (sticky, like /tmp) is not ours to close.
  const std::string shared = dir.file("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // The request is the same as for the data folder; only the sticky bit makes makeDirs leave the
  // mode alone.
  ASSERT_TRUE(makeDirs(shared, 0700));
  EXPECT_EQ(modeOf(shared), 01777u);
  // Parents on the way are never changed.
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  // The same folder that was narrowed as the target is now a parent, so it keeps 0777 and only the
  // new level gets the requested mode.
  ASSERT_TRUE(makeDirs(data + "/inbox", 0755));
  EXPECT_EQ(modeOf(data), 0777u);
  EXPECT_EQ(modeOf(data + "/inbox"), 0755u);
}

// Only regular files of a sane size are read: nothing odd put in place of a file may block,
// exhaust memory or never end.
TEST(LinuxFsTest, ReadFileTakesOnlyRegularFilesOfBoundedSize) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = dir.file("sparse");
  ASSERT_TRUE(writeFile(sparse, "", 0600));
  // Extends the file to 64 GiB without storing data, so the size is refused while the disk stays
  // almost unused.
  ASSERT_EQ(::truncate(sparse.c_str(), 64ll << 30), 0);
  const std::string zero = dir.file("zero");
  // The link leads to a device that never reaches its end, so the file type must be judged on the
  // target.
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  const std::string small = dir.file("small");
  // Sits on the edge of the limit: 100 bytes are refused with a maximum of 99 and accepted with
  // 100, so the maximum is inclusive.
  ASSERT_TRUE(writeFile(small, std::string(100, 'x'), 0600));
  struct Case {
    std::string path;
    std::size_t max;
    const char* want;
  } cases[] = {
      {fifo, kDefaultMaxFileSize, "not a regular file"},
      {sparse, kDefaultMaxFileSize, "file too large"},
      {zero, kDefaultMaxFileSize, "not a regular file"},
      {dir.str(), kDefaultMaxFileSize, "is a directory"},
      {small, 99, "file too large"},
  };
  for (const auto& c : cases) {
    auto got = readFile(c.path, c.max);
    ASSERT_FALSE(got) << c.path;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want));
    EXPECT_THAT(got.error().message(), HasSubstr(c.path));
  }
  auto exact = readFile(small, 100);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 100u);
}

TEST(LinuxFsTest, AtomicWriteThatRunsOutOfSpaceKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  ASSERT_TRUE(writeFileAtomic(path, "old", 0600));

  // A file size limit makes write() fail like a full disk does, even for root.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Once ignored, the write that hits the limit returns EFBIG
  // instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowers only the soft limit; the hard one stays, so the old value can be restored without
  // privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 64 KiB cannot fit under the 1024 byte limit. The result is checked only after limit and
  // handler are restored, since a failing ASSERT returns at once and would leave them changed.
  auto st = writeFileAtomic(path, std::string(64 * 1024, 'n'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), EFBIG);
  // The fallback "?" tells an unreadable file apart from one holding the wrong text.
  EXPECT_EQ(readFile(path).value_or("?"), "old");
  auto names = listDir(dir.str());
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("state.json")) << "the temporary file must be removed";
}

TEST(LinuxFsTest, AtomicWriteIntoReadOnlyFolderKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  const std::string path = dir.file("state.json");
  ASSERT_TRUE(writeFileAtomic(path, "old", 0600));
  // Without write permission on the folder no entry can be created or renamed in it, although the
  // file itself is still writable by its owner.
  ASSERT_EQ(::chmod(dir.str().c_str(), 0500), 0);
  auto st = writeFileAtomic(path, "new", 0600);
  ::chmod(dir.str().c_str(), 0700);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("permission denied"));
  EXPECT_EQ(readFile(path).value_or("?"), "old");
}

TEST(LinuxFsTest, ErrorsNameTheOperationThePathAndTheReason) {
  TempDir dir;
  const std::string missing = dir.file("missing.json");
  auto got = readFile(missing);
  ASSERT_FALSE(got);
  // The whole text is compared, so the order of operation, path and lower case reason is part of
  // the contract; the code keeps the plain errno.
  EXPECT_EQ(got.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(got.error().code(), ENOENT);

  auto isDir = readFile(dir.str());
  ASSERT_FALSE(isDir);
  EXPECT_THAT(isDir.error().message(), HasSubstr("is a directory"));

  const std::string file = dir.file("f");
  ASSERT_TRUE(writeFile(file, "x", 0600));
  // A regular file stands where a parent folder is needed, so no level can be created below it.
  auto notDir = makeDirs(file + "/sub", 0700);
  ASSERT_FALSE(notDir);
  EXPECT_THAT(notDir.error().message(), HasSubstr("not a directory"));
}

TEST(LinuxFsTest, ExistenceCountsADanglingLink) {
  TempDir dir;
  const std::string link = dir.file("link");
  // The target does not exist, so a check that follows links would report nothing here; fileExists
  // has to look at the link itself.
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), link.c_str()), 0);
  EXPECT_TRUE(fileExists(link));
  EXPECT_FALSE(isDirectory(link));
}

}  // namespace
}  // namespace korvane::platform
