// Every Windows program the build makes under src/cmd, read back from its file: the libraries
// of its import table are resolved before main runs, so the program itself must tell Windows
// to take them from the system folder only (DependentLoadFlags), and every one of them must be
// there. Wine does not apply DependentLoadFlags, so this reading is what checks it here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/windows/win_util.h"

#include <algorithm>
#include <filesystem>

#include "pe_image.h"

namespace korvane::testing {
namespace {

using platform::windows_detail::Handle;
using platform::windows_detail::systemDirectory;
using ::testing::Contains;

constexpr std::uint16_t kLoadLibrarySearchSystem32 = 0x0800;

std::filesystem::path folderOfThisProgram() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path();
}

// A program's file mapped for reading (debug builds are tens of megabytes; copying them is slow
// under Wine).
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path)
      : file_(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)) {
    LARGE_INTEGER size{};
    if (!file_.valid() || !::GetFileSizeEx(file_.get(), &size) || size.QuadPart == 0) return;
    mapping_.reset(::CreateFileMappingW(file_.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping_.valid()) return;
    view_ = ::MapViewOfFile(mapping_.get(), FILE_MAP_READ, 0, 0, 0);
    if (view_) bytes_ = std::string_view(static_cast<const char*>(view_), std::size_t(size.QuadPart));
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (view_) ::UnmapViewOfFile(view_);
  }
  std::string_view bytes() const { return bytes_; }

 private:
  Handle file_;
  Handle mapping_;
  void* view_ = nullptr;
  std::string_view bytes_;
};

std::vector<std::filesystem::path> builtPrograms() {
  std::vector<std::filesystem::path> out;
  const auto root = (folderOfThisProgram() / KORVANE_CMD_BUILD_DIR).lexically_normal();
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().extension() == ".exe") out.push_back(e.path());
  }
  return out;
}

TEST(WindowsPrograms, LoadTheirImportsFromTheSystemFolderOnly) {
  const auto programs = builtPrograms();
  std::vector<std::string> names;
  for (const auto& p : programs) names.push_back(p.filename().string());
  ASSERT_THAT(names, Contains("Tessaly.exe"));
  for (const auto& program : programs) {
    SCOPED_TRACE(program.string());
    MappedFile file(program);
    ASSERT_FALSE(file.bytes().empty());
    auto image = readPeImage(file.bytes());
    ASSERT_TRUE(image) << image.error().message();
    ASSERT_NE(image->loadConfigRva, 0u) << "no load configuration in the data directory";
    // Windows takes the structure only when the directory and the structure agree on its size.
    EXPECT_EQ(image->loadConfigSize, image->loadConfigStructSize);
    EXPECT_GE(image->loadConfigSize, 80u) << "too short to hold DependentLoadFlags";
    EXPECT_EQ(image->dependentLoadFlags, kLoadLibrarySearchSystem32);
  }
}

TEST(WindowsPrograms, ImportOnlyLibrariesOfTheSystemFolder) {
  // With the search limited to the system folder, a library found anywhere else (one we would
  // ship beside the program) would stop the program from starting on Windows.
  const std::filesystem::path system(systemDirectory());
  ASSERT_FALSE(system.empty());
  for (const auto& program : builtPrograms()) {
    SCOPED_TRACE(program.string());
    MappedFile file(program);
    auto image = readPeImage(file.bytes());
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_FALSE(image->imports.empty());
    for (const auto& library : image->imports) {
      EXPECT_TRUE(std::filesystem::exists(system / library)) << library << " is not in " << system.string();
    }
  }
}

TEST(PeImageReader, SeesAMissingEntryAndOtherFlags) {
  // The check above can fail: the same program with its entry cleared, then with the flags
  // changed, reads as such.
  MappedFile tessaly(folderOfThisProgram() / KORVANE_CMD_BUILD_DIR / "korvane-gui" / "Tessaly.exe");
  const std::string original(tessaly.bytes());
  auto image = readPeImage(original);
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_NE(image->loadConfigRva, 0u);

  std::string cleared = original;
  const std::size_t entry = loadConfigEntryOffset(cleared);
  ASSERT_NE(entry, 0u);
  std::fill_n(cleared.begin() + std::ptrdiff_t(entry), 8, '\0');
  auto without = readPeImage(cleared);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->loadConfigRva, 0u);
  EXPECT_EQ(without->dependentLoadFlags, 0u);
  EXPECT_EQ(without->imports, image->imports);

  std::string other = original;
  other[image->loadConfigFileOffset + 78] = 0x00;
  other[image->loadConfigFileOffset + 79] = 0x02;  // LOAD_LIBRARY_SEARCH_APPLICATION_DIR
  auto changed = readPeImage(other);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->dependentLoadFlags, 0x0200u);

  EXPECT_FALSE(readPeImage(original.substr(0, 200)));
  EXPECT_FALSE(readPeImage("MZ"));
}

}  // namespace
}  // namespace korvane::testing
