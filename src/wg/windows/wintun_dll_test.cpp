// The carried Wintun library on disk, with the test build's stand-in wintun.dll (copied beside
// this program as wintun-standin.dll) playing the carried bytes.
#include "wg/wintun_dll.h"

#include <gtest/gtest.h>

#include "platform/windows/win_util.h"

#include <fstream>
#include <iterator>

#include "platform/fs.h"
#include "wg/test_dir.h"

namespace korvane::wg {
namespace {

using platform::windows_detail::narrow;
using platform::windows_detail::widen;

std::vector<std::uint8_t> readAll(const std::string& path) {
  std::ifstream in(std::filesystem::path(widen(path)), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(std::filesystem::path(widen(path)), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string folderOfThisProgram() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return platform::dirName(narrow(std::wstring_view(buf, n)));
}

std::string moduleFile(void* module) {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(static_cast<HMODULE>(module), buf, MAX_PATH);
  return narrow(std::wstring_view(buf, n));
}

bool samePath(const std::string& a, const std::string& b) {
  return ::CompareStringOrdinal(widen(platform::cleanPath(a)).c_str(), -1, widen(platform::cleanPath(b)).c_str(),
                                -1, TRUE) == CSTR_EQUAL;
}

class WintunDll : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = readAll(platform::joinPath(folderOfThisProgram(), "wintun-standin.dll"));
    ASSERT_GT(standin_.size(), 1000u) << "the stand-in wintun.dll is missing beside the test program";
    source_.library = standin_;
  }
  void TearDown() override {
    // Unloaded here (the program never does) so the test folders can be removed.
    for (void* m : loaded_) ::FreeLibrary(static_cast<HMODULE>(m));
  }
  // ensureWintunDLL, expected to succeed with a module that is the stand-in loaded from `path`.
  void expectLoadedFrom(const std::string& path) {
    auto m = ensureWintunDLL(source_);
    ASSERT_TRUE(m) << m.error().message();
    loaded_.push_back(*m);
    EXPECT_TRUE(samePath(moduleFile(*m), path)) << moduleFile(*m) << " vs " << path;
    EXPECT_NE(::GetProcAddress(static_cast<HMODULE>(*m), "WintunCreateAdapter"), nullptr);
    EXPECT_EQ(readAll(path), standin_) << "the loaded copy is not the carried library";
  }

  TestDir dir_;
  std::vector<std::uint8_t> standin_;
  WintunSource source_;
  std::vector<void*> loaded_;
};

TEST_F(WintunDll, MissingFoldersAreMadeAndTheCopyLoadedByFullPath) {
  const std::string folder = platform::joinPath(dir_.path(), "a\\b\\T-saly");
  source_.folders = {folder};
  expectLoadedFrom(platform::joinPath(folder, "wintun.dll"));
}

TEST_F(WintunDll, AnEqualCopyIsUsedWithoutWriting) {
  const std::string path = platform::joinPath(dir_.path(), "wintun.dll");
  writeAll(path, standin_);
  // An old time stamp that a rewrite would replace.
  {
    platform::windows_detail::Handle h(::CreateFileW(widen(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                                     OPEN_EXISTING, 0, nullptr));
    FILETIME old{0x5D6AC000, 0x01BF53EB};  // 2000-01-01
    ASSERT_TRUE(::SetFileTime(h.get(), nullptr, nullptr, &old));
  }
  source_.folders = {dir_.path()};
  expectLoadedFrom(path);
  WIN32_FILE_ATTRIBUTE_DATA info{};
  ASSERT_TRUE(::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &info));
  EXPECT_EQ(info.ftLastWriteTime.dwHighDateTime, 0x01BF53EBu);
  EXPECT_EQ(info.ftLastWriteTime.dwLowDateTime, 0x5D6AC000u);
}

TEST_F(WintunDll, ACopyWithAnotherDigestIsReplacedBeforeAnythingLoads) {
  // Still a loadable library, only with bytes appended: loading it would succeed, so only the
  // digest check keeps it out.
  const std::string path = platform::joinPath(dir_.path(), "wintun.dll");
  auto tampered = standin_;
  tampered.insert(tampered.end(), {'e', 'v', 'i', 'l'});
  writeAll(path, tampered);
  source_.folders = {dir_.path()};
  expectLoadedFrom(path);
}

TEST_F(WintunDll, TheCheckedCopyCannotBeSwappedBeforeItLoads) {
  const std::string folder = platform::joinPath(dir_.path(), "lib");
  const std::string path = platform::joinPath(folder, "wintun.dll");
  const std::string other = platform::joinPath(dir_.path(), "other.dll");
  writeAll(other, std::vector<std::uint8_t>(64, 0x90));
  struct Tries {
    bool opened = false, replaced = false, renamed = false, deleted = false, folderMoved = false;
  } tries;
  source_.folders = {folder};
  source_.beforeLoad = [&](const std::string& p) {
    EXPECT_TRUE(samePath(p, path));
    HANDLE h = ::CreateFileW(widen(p).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    tries.opened = h != INVALID_HANDLE_VALUE;
    if (tries.opened) ::CloseHandle(h);
    tries.replaced = ::MoveFileExW(widen(other).c_str(), widen(p).c_str(), MOVEFILE_REPLACE_EXISTING);
    tries.renamed = ::MoveFileExW(widen(p).c_str(), widen(p + ".old").c_str(), 0);
    tries.deleted = ::DeleteFileW(widen(p).c_str());
    // A folder moved away could be replaced by a junction to a folder with another wintun.dll.
    tries.folderMoved = ::MoveFileExW(widen(folder).c_str(), widen(folder + ".old").c_str(), 0);
  };
  expectLoadedFrom(path);
  EXPECT_FALSE(tries.opened) << "the copy could be opened for writing between check and load";
  EXPECT_FALSE(tries.replaced) << "the copy could be replaced between check and load";
  EXPECT_FALSE(tries.renamed) << "the copy could be renamed between check and load";
  EXPECT_FALSE(tries.deleted) << "the copy could be deleted between check and load";
  EXPECT_FALSE(tries.folderMoved) << "the copy's folder could be moved away between check and load";
}

TEST_F(WintunDll, AnUnusableFolderIsSkippedAndTheLastFailureReported) {
  // A folder that cannot be made (a file stands in its way), and one whose differing copy
  // cannot be replaced because another program holds it open without sharing (as Windows
  // does with an older copy still loaded elsewhere). A read-only folder is not available as a
  // case here: these tests run as root under Wine, where permission bits do not bind.
  const std::string blocker = platform::joinPath(dir_.path(), "blocker");
  writeAll(blocker, {1, 2, 3});
  const std::string unmakeable = platform::joinPath(blocker, "T-saly");
  const std::string stuck = platform::joinPath(dir_.path(), "stuck");
  ASSERT_TRUE(platform::makeDirs(stuck, 0755));
  const std::string stuckCopy = platform::joinPath(stuck, "wintun.dll");
  writeAll(stuckCopy, {'o', 'l', 'd'});
  platform::windows_detail::Handle holder(::CreateFileW(widen(stuckCopy).c_str(), GENERIC_READ, 0, nullptr,
                                                        OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder.valid());
  const std::string good = platform::joinPath(dir_.path(), "good");

  source_.folders = {unmakeable, stuck, good};
  expectLoadedFrom(platform::joinPath(good, "wintun.dll"));

  source_.folders = {unmakeable, stuck};
  auto failed = ensureWintunDLL(source_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("无法释放内置的 wintun.dll。请把程序放到可写目录，或以管理员身份运行。", 0), 0u)
      << failed.error().message();
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_TRUE(failed.error().cause()->contains(stuckCopy)) << failed.error().message();
  holder.reset();
  EXPECT_EQ(readAll(stuckCopy), (std::vector<std::uint8_t>{'o', 'l', 'd'}));

  source_.folders.clear();
  failed = ensureWintunDLL(source_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "没有可写目录");
}

TEST(WintunDefaults, FoldersAreTheProgramsThenTSalyUnderLocalAppData) {
  auto s = defaultWintunSource();
  ASSERT_GE(s.folders.size(), 1u);
  EXPECT_TRUE(samePath(s.folders[0], folderOfThisProgram()));
  if (s.folders.size() > 1) {
    EXPECT_EQ(platform::baseName(s.folders[1]), "T-saly");
  }
  // This build was given no library to carry.
  EXPECT_TRUE(carriedWintun().empty());
}

TEST_F(WintunDll, TheDriverGoesOnlyOnceTheAdapterIsGone) {
  source_.folders = {dir_.path()};
  ASSERT_TRUE(removeWintunDriver(source_, "korvane-rm-test")) << "no adapter of that name: the driver goes";
  auto m = ensureWintunDLL(source_);
  ASSERT_TRUE(m) << m.error().message();
  loaded_.push_back(*m);
  using CreateFn = void*(WINAPI*)(LPCWSTR, LPCWSTR, const GUID*);
  auto create = reinterpret_cast<CreateFn>(
      reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(*m), "WintunCreateAdapter")));
  ASSERT_TRUE(create);
  void* adapter = create(L"korvane-rm-test", L"Tessaly", nullptr);
  ASSERT_NE(adapter, nullptr);
  Status held = removeWintunDriver(source_, "korvane-rm-test");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "adapter korvane-rm-test is still held by a running program");
  // The stand-in forgets an adapter at any close, the look-up's included: nothing left to close.
}

}  // namespace
}  // namespace korvane::wg
