#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/windows/win_util.h"

#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/test_temp_dir.h"

namespace korvane::platform {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using windows_detail::widen;

// Runs the test in `dir` and goes back to the folder it started in.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) {
    wchar_t buf[MAX_PATH];
    const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, buf);
    old_.assign(buf, n);
    ok_ = ::SetCurrentDirectoryW(widen(dir).c_str()) != FALSE;
  }
  ~InFolder() { ::SetCurrentDirectoryW(old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::wstring old_;
  bool ok_ = false;
};

// Files named like a library or a tool, put where an attacker could write (the current
// folder): found, they would fail to load as not being programs at all.
TEST(WindowsPlantingTest, LibrariesAndToolsAreNotTakenFromTheCurrentFolder) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("korvane_planted.dll"), "not a library", 0644));
  ASSERT_TRUE(writeFile(dir.file("cmd.exe"), "not a program", 0644));
  InFolder in(dir.str());
  ASSERT_TRUE(in.ok());

  auto tool = runProcess({"cmd", "/c", "echo from the system"});
  ASSERT_TRUE(tool) << tool.error().message();
  EXPECT_THAT(tool->output, HasSubstr("from the system"));

  ASSERT_TRUE(hardenLibrarySearch());
  HMODULE planted = ::LoadLibraryW(L"korvane_planted.dll");
  const DWORD code = ::GetLastError();
  EXPECT_EQ(planted, nullptr);
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << "the planted file was found and tried";

  HMODULE system = ::LoadLibraryW(L"winhttp.dll");
  ASSERT_NE(system, nullptr);
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(system, path, MAX_PATH);
  EXPECT_EQ(std::wstring(path, n).rfind(windows_detail::systemDirectory(), 0), 0u);
  ::FreeLibrary(system);
}

}  // namespace
}  // namespace korvane::platform
