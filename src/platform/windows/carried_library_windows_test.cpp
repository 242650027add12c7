// Opening a library file for loading: the path it resolves to, its digest, what the hold keeps
// others from doing, and junctions on the way. Loading itself is tried with real libraries by
// the Wintun and WebView2 loader tests.
#include "platform/carried_library.h"

#include <gtest/gtest.h>

#include "platform/windows/win_util.h"

#include <filesystem>

#include "platform/fs.h"
#include "platform/test_temp_dir.h"
#include "platform/windows/test_junction.h"

namespace korvane::platform {
namespace {

using windows_detail::widen;

// Compares the cleaned paths by code unit without regard to case (the TRUE), so a drive letter or
// folder name that comes back in another case still counts as the same path.
bool samePath(const std::string& a, const std::string& b) {
  return ::CompareStringOrdinal(widen(cleanPath(a)).c_str(), -1, widen(cleanPath(b)).c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Passes no flags, so the move fails when the target exists instead of replacing it. Any failure
// gives false; the tests therefore use targets that do not exist, which leaves the hold as the
// reason for a refusal.
bool moved(const std::string& from, const std::string& to) {
  return ::MoveFileExW(widen(from).c_str(), widen(to).c_str(), 0) != FALSE;
}

// The result starts at the volume root and ends at the file's own folder, without the file itself.
// For a network path the root is the share, since the server alone is no folder. An empty list
// stands for a path that is not accepted.
TEST(CarriedLibraryPaths, FoldersAboveAFileFromTheRootDown) {
  using V = std::vector<std::string>;
  // Forward slashes are expected back as they were given, so the function must split the path
  // without rewriting it.
  struct Case {
    std::string path;
    V want;
  } cases[] = {
      {"C:\\a\\b\\x.dll", {"C:\\", "C:\\a", "C:\\a\\b"}},
      {"C:\\x.dll", {"C:\\"}},
      {"c:/a/x.dll", {"c:/", "c:/a"}},
      {"\\\\server\\share\\d\\x.dll", {"\\\\server\\share\\", "\\\\server\\share\\d"}},
      {"\\\\server\\share\\x.dll", {"\\\\server\\share\\"}},
      // Nothing the walk and the loader could read differently.
      {"x.dll", {}},
      {"a\\x.dll", {}},
      {"C:x.dll", {}},
      {"\\x.dll", {}},
      {"\\\\?\\C:\\x.dll", {}},
      {"\\\\.\\C:\\x.dll", {}},
      {"\\\\server\\x.dll", {}},
      {"\\\\server\\\\x.dll", {}},
      {"C:\\a\\\\x.dll", {}},
      {"C:\\a\\..\\x.dll", {}},
      {"C:\\.\\x.dll", {}},
      {"C:\\a\\", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(foldersAbove(c.path), c.want) << c.path;
}

// Only two prefixes have a shorter form: one before a drive path is dropped, and the UNC one
// becomes two backslashes. A volume named by GUID has no such form and stays whole, as does a bare
// drive without a separator after it, because "C:" alone would mean the current folder on that
// drive.
TEST(CarriedLibraryPaths, FinalPathsInTheirEverydaySpelling) {
  struct Case {
    std::string final, want;
  } cases[] = {
      {"\\\\?\\C:\\a\\x.dll", "C:\\a\\x.dll"},
      {"\\\\?\\UNC\\srv\\sh\\x.dll", "\\\\srv\\sh\\x.dll"},
      {"\\\\?\\Volume{0b5e3d4a-0000-0000-0000-100000000000}\\x.dll",
       "\\\\?\\Volume{0b5e3d4a-0000-0000-0000-100000000000}\\x.dll"},
      {"\\\\?\\C:", "\\\\?\\C:"},
      {"C:\\x.dll", "C:\\x.dll"},
  };
  for (const auto& c : cases) EXPECT_EQ(win32Path(c.final), c.want) << c.final;
}

TEST(CarriedLibraryPaths, DigestIsLowerCaseHexSha256) {
  const std::string abc = "abc";
  // The expected value is the well-known SHA-256 test vector for "abc", so the check does not
  // depend on a digest computed by the same code.
  EXPECT_EQ(sha256Hex({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class OpenLibrary : public ::testing::Test {
 protected:
  // The folder is made before the file because writeFile creates no folders. Both steps assert, so
  // a failed setup is not mistaken for a refusal by openLibrary.
  void SetUp() override {
    folder_ = joinPath(dir_.str(), "sub");
    ASSERT_TRUE(makeDirs(folder_, 0755));
    file_ = joinPath(folder_, "lib.dll");
    ASSERT_TRUE(writeFile(file_, std::string(bytes_.begin(), bytes_.end()), 0644));
  }
  testing::TempDir dir_;
  // These bytes are only opened and hashed here, not loaded, so they need not form a valid
  // library.
  std::vector<std::uint8_t> bytes_{'M', 'Z', 1, 2, 3, 4, 5};
  std::string folder_, file_;
};

TEST_F(OpenLibrary, GivesTheResolvedPathAndDigestAndHoldsTheFileAndEveryFolderAboveIt) {
  const std::string movedFolder = joinPath(dir_.str(), "sub-moved");
  {
    // The inner scope ends the hold before the last move of the test, which shows that the earlier
    // refusals came from the hold and not from the folder's rights.
    auto lib = openLibrary(file_);
    ASSERT_TRUE(lib) << lib.error().message();
    EXPECT_TRUE(samePath(lib->path(), file_)) << lib->path();
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix alone.
    EXPECT_EQ(lib->path().rfind("\\\\?\\", 0), std::string::npos) << "shown and loaded in its everyday spelling";
    EXPECT_EQ(lib->sha256(), sha256Hex(bytes_));

    // This open shares reading, writing and deleting, so it cannot fail for being too strict
    // itself; a refusal must come from what the holder's handle does not share.
    HANDLE w = ::CreateFileW(widen(file_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE) << "the held file could be opened for writing";
    if (w != INVALID_HANDLE_VALUE) ::CloseHandle(w);
    EXPECT_FALSE(moved(file_, file_ + ".old")) << "the held file could be renamed";
    EXPECT_FALSE(::DeleteFileW(widen(file_).c_str())) << "the held file could be deleted";
    // Moving a folder away is the first step of putting a junction in its place.
    EXPECT_FALSE(moved(folder_, movedFolder)) << "the folder of the held file could be renamed";
    // The folder moved here is two levels above the file, so holding just the direct parent would
    // not pass.
    EXPECT_FALSE(moved(dir_.str(), dir_.str() + "-moved")) << "a folder further up could be renamed";
  }
  // Released with the object.
  EXPECT_TRUE(moved(folder_, movedFolder));
}

TEST_F(OpenLibrary, MissingFilesAndFoldersAreNamedInTheError) {
  // The first path lacks only the file, the second its folder as well. Cutting at the last
  // backslash leaves "...\sub" and "...\none", and the message must contain that part in either
  // case.
  for (const std::string& path : {joinPath(folder_, "none.dll"), joinPath(dir_.str(), "none\\lib.dll")}) {
    auto lib = openLibrary(path);
    ASSERT_FALSE(lib) << path;
    EXPECT_NE(lib.error().message().find(path.substr(0, path.rfind('\\'))), std::string::npos) << lib.error().message();
  }
  // A trailing separator leaves no file name, the same form for which foldersAbove gives an empty
  // list.
  auto folder = openLibrary(folder_ + "\\");
  EXPECT_FALSE(folder);
}

TEST_F(OpenLibrary, AJunctionIsNeverGoneThrough) {
  // A folder beside the real one that leads to it: the planted redirection of a program folder.
  const std::string link = joinPath(dir_.str(), "link");
  testing::Junction junction(link, folder_);
  // Some file systems cannot hold junctions; the test is then skipped, as nothing could be
  // concluded from it.
  if (!junction.made()) GTEST_SKIP() << "this system makes no junction here: " << junction.why();

  auto through = openLibrary(joinPath(link, "lib.dll"));
  ASSERT_FALSE(through) << "opened through a junction as " << through->path();
  // The message must name the junction itself and not the file asked for, so that a user can find
  // the folder to put right.
  EXPECT_NE(through.error().message().find("refused " + link + ": it is a junction"), std::string::npos)
      << through.error().message();

  // A junction further up is resolved: the path to load then does not pass through it.
  const std::string up = joinPath(dir_.str(), "up");
  // This one leads to the temporary folder, so "up\sub\lib.dll" and file_ are the same file. The
  // first junction could be made, so a failure here is an error and no reason to skip.
  testing::Junction upper(up, dir_.str());
  ASSERT_TRUE(upper.made()) << upper.why();
  auto resolved = openLibrary(joinPath(up, "sub\\lib.dll"));
  // Both outcomes are accepted: an opened library must report the real path without "up" in it,
  // and a refusal must give the junction as its cause.
  if (resolved) {
    EXPECT_TRUE(samePath(resolved->path(), file_)) << resolved->path();
  } else {
    EXPECT_NE(resolved.error().message().find("junction"), std::string::npos) << resolved.error().message();
  }
}

}  // namespace
}  // namespace korvane::platform
