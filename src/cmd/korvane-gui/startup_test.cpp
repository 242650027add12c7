/*
 * Tests start-up through its public functions, then inspects the finished program file. The
 * fixture swaps in a RecordingShell and points the data folder into a temporary one, so the
 * start-up tests compare recorded call lines and the log's text instead of looking at real
 * windows. The instance mutex is real and outlives the test that takes it, so just one test here
 * goes through runShell. The resource tests need Tessaly.exe in the test program's folder and read
 * it as data without starting it.
 */
#include "cmd/korvane-gui/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "cmd/korvane-gui/testing_shell.h"
#include "cmd/korvane-gui/tray.h"
#include "platform/fs.h"
#include "platform/socket_owner.h"
#include "platform/system.h"
#include "cmd/korvane-gui/testing_files.h"
#include "platform/test_temp_dir.h"
#include "platform/windows/win_util.h"

namespace korvane::gui {
namespace {

using testing::besideThisProgram;
using testing::readAll;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::RecordingShell;

// The newline that ends the text adds no empty last entry: "a\nb\n" gives two lines. The log is
// read in binary, so a carriage return would stay in the line and show up in the comparison.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A log line: "2026/12/15 07:09:01 message".
const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");

// Checks the time stamp of each line and strips it, since its value changes from run to run:
// "2026/01/01 00:00:00 earlier run" becomes "earlier run". A line without a stamp fails the test
// but is kept whole, so the later comparison still shows it.
std::vector<std::string> messages(const std::string& logText) {
  std::vector<std::string> out;
  for (const std::string& line : lines(logText)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kLogLine)) << line;
    out.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return out;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetTrayForTest();
    setShellCalls(&shell_);
    platform::setEnv("KORVANE_STATE_DIR", dir_.file("data"));
    platform::setEnv("KORVANE_GUI_DEBUG", std::nullopt);
  }
  void TearDown() override {
    // The log file is opened without delete sharing, so it has to be closed before dir_ is
    // destroyed after this method, or Windows would refuse to remove it.
    logToFile(nullptr);
    resetTrayForTest();
    platform::setEnv("KORVANE_STATE_DIR", std::nullopt);
  }

  platform::testing::TempDir dir_;
  RecordingShell shell_;
};

// Without a browser the run ends at the window: an error box with the install hint and the log's
// path, no tray icon, and the start and the failure in the log. A second instance is refused
// afterwards, since the mutex stays with the process.
TEST_F(StartupTest, WithoutTheBrowserTheErrorBoxShowsTheLogPathAndNoIconIsAdded) {
  // Lines from an earlier run stay: the log is appended to.
  ASSERT_TRUE(platform::makeDirs(dir_.file("data"), 0700));
  // An earlier line in the file shows later whether the run appended or started the file afresh.
  ASSERT_TRUE(platform::writeFile(dir_.file("data\\gui.log"), "2026/01/01 00:00:00 earlier run\n", 0600));

  std::vector<HostOptions> asked;
  // Returning null plays the part of a missing browser. This run takes the real mutex, so a second
  // runShell in the same process would go to signalExisting and not reach this factory.
  EXPECT_EQ(runShell([&](const HostOptions& o) -> std::unique_ptr<Host> {
              asked.push_back(o);
              return nullptr;
            }),
            0);

  // An assertion, not an expectation, because the next line reads the first element.
  ASSERT_EQ(asked.size(), 1u);
  const HostOptions& o = asked[0];
  EXPECT_FALSE(o.debug);
  EXPECT_EQ(o.dataDir, dir_.file("data\\webview2"));
  EXPECT_TRUE(platform::isDirectory(o.dataDir));
  EXPECT_TRUE(o.keepFocus);
  EXPECT_EQ(o.title, "Tessaly");
  EXPECT_EQ(o.width, 420);
  EXPECT_EQ(o.height, 740);
  EXPECT_EQ(o.icon, 1);
  EXPECT_TRUE(o.center);

  const std::string logFile = dir_.file("data\\gui.log");
  EXPECT_EQ(logPath(), logFile);
  const auto calls = shell_.calls();
  // The leading 0 is the null owner window, and the closing 16 is MB_ICONERROR with MB_OK.
  // ElementsAre also demands that no other shell call was made.
  EXPECT_THAT(calls, ElementsAre("MessageBoxW 0 未能创建窗口。请安装 Microsoft Edge WebView2 运行时后重试\n\n日志：" +
                                 logFile + " | Tessaly 16"));
  EXPECT_THAT(calls, Not(Contains(StartsWith("Shell_NotifyIconW"))));

  logToFile(nullptr);  // closes the file
  std::vector<std::string> expected = {"earlier run", "Korvane GUI 0.7.0 starting"};
  // Where the system cannot name a connection's owner (Wine), the panel says so as it opens.
  if (!platform::socketOwnersKnown()) {
    expected.push_back("panel: this system does not name the owner of a connection; the panel relies on its token alone");
  }
  expected.push_back("startup failed: 未能创建窗口。请安装 Microsoft Edge WebView2 运行时后重试");
  EXPECT_THAT(messages(readAll(logFile)), ElementsAreArray(expected));

  // The first handle is still open, so creating the mutex again reports that it already exists,
  // even from the same process.
  EXPECT_FALSE(acquireInstance()) << "the first run keeps the mutex for the life of the process";
}

TEST_F(StartupTest, SecondInstanceBringsTheFirstWindowForward) {
  shell_.foundWindow = reinterpret_cast<HWND>(0x55);
  // Two misses cost two pauses, about 400 milliseconds, before the third look succeeds. In the
  // expected calls, 9 is SW_RESTORE.
  shell_.findMissesBeforeHit = 2;  // the first instance is still starting
  signalExisting();
  EXPECT_THAT(shell_.calls(), ElementsAre("FindWindowW webview Tessaly", "FindWindowW webview Tessaly",
                                          "FindWindowW webview Tessaly", "ShowWindow 0x55 9",
                                          "SetForegroundWindow 0x55"));
}

TEST_F(StartupTest, SecondInstanceWithoutAWindowTellsTheUserAfterFifteenLooks) {
  const auto start = std::chrono::steady_clock::now();
  signalExisting();
  const auto waited = std::chrono::steady_clock::now() - start;
  const auto calls = shell_.calls();
  // Fifteen looks and one message box. Asserting the count first keeps the indexing below in
  // range.
  ASSERT_EQ(calls.size(), 16u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(calls[i], "FindWindowW webview Tessaly");
  // The final 64 is MB_ICONINFORMATION with MB_OK: this is a notice, not the error box.
  EXPECT_EQ(calls[15], "MessageBoxW 0 Tessaly 已在运行。请从任务栏或系统托盘打开原来的窗口。 | Tessaly 64");
  // Fifteen looks with a pause after each: about three seconds for a slow first start.
  EXPECT_GE(waited, std::chrono::milliseconds(2800));
}

TEST_F(StartupTest, LogFolderThatCannotBeMadeLeavesTheLogOnStandardError) {
  // A file where the folder should be.
  ASSERT_TRUE(platform::writeFile(dir_.file("blocked"), "x", 0600));
  platform::setEnv("KORVANE_STATE_DIR", dir_.file("blocked"));
  setupLog();
  logLine("goes to standard error");
  // The file in the folder's place must come through unchanged: setupLog gives up when the folder
  // cannot be made and does not write there.
  EXPECT_EQ(readAll(dir_.file("blocked")), "x");
}

TEST(DebugSwitch, OnlyExactlyOne) {
  // Near misses of "1" stay off, because the value is compared as text, with no trimming and no
  // reading as a number or a truth word.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"1 ", false}, {"", false}, {std::nullopt, false},
  };
  for (const auto& [value, on] : cases) {
    platform::setEnv("KORVANE_GUI_DEBUG", value);
    EXPECT_EQ(debugSwitch(), on) << value.value_or("(unset)");
  }
  platform::setEnv("KORVANE_GUI_DEBUG", std::nullopt);
}

// ---- the built program's resources ----

struct Resources {
  HMODULE module;
  // Loaded as data, the program's code does not run and its imports are not resolved. A failed
  // load leaves module null, which the tests check first: FindResourceW would take null to mean
  // the running test program and search the wrong file.
  explicit Resources(const std::wstring& path)
      : module(::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Resources() {
    if (module) ::FreeLibrary(module);
  }
  // Returns a copy of the bytes, which stays valid after the module is freed. A missing resource
  // gives an empty string, so callers check the size before reading at an offset. LockResource
  // just yields a pointer and needs no unlocking.
  std::string get(const wchar_t* type, int id) const {
    HRSRC r = ::FindResourceW(module, MAKEINTRESOURCEW(id), type);
    if (!r) return {};
    HGLOBAL g = ::LoadResource(module, r);
    const void* p = g ? ::LockResource(g) : nullptr;
    return p ? std::string(static_cast<const char*>(p), ::SizeofResource(module, r)) : std::string();
  }
};

TEST(ProgramResources, ManifestAsBuilt) {
  Resources exe(besideThisProgram(L"Tessaly.exe"));
  ASSERT_NE(exe.module, nullptr);
  // Type 24 is RT_MANIFEST, and id 1 is where Windows looks for a program's own manifest.
  const std::string manifest = exe.get(MAKEINTRESOURCEW(24), 1);
  ASSERT_FALSE(manifest.empty());
  for (const char* want : {
           R"(name="Korvane.GUI" version="0.4.2.0" processorArchitecture="*")",
           "<description>Tessaly</description>",
           R"(level="highestAvailable" uiAccess="false")",
           ">true</dpiAware>",
           ">permonitorv2,system</dpiAwareness>",
           ">true</longPathAware>",
           "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
           "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10
           R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
       }) {
    EXPECT_THAT(manifest, HasSubstr(want));
  }
}

TEST(ProgramResources, IconGroupOneHoldsFiveThirtyTwoBitImages) {
  Resources exe(besideThisProgram(L"Tessaly.exe"));
  ASSERT_NE(exe.module, nullptr);
  const std::string group = exe.get(MAKEINTRESOURCEW(14), 1);  // RT_GROUP_ICON
  ASSERT_GE(group.size(), 6u);
  // Reads a little-endian 16-bit number: bytes 20 00 in hex give 32. The casts to unsigned char
  // stop bytes from 0x80 upward being widened as negative numbers. The caller must make sure that
  // both bytes exist.
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(group[at]) | static_cast<unsigned char>(group[at + 1]) << 8);
  };
  ASSERT_EQ(u16(2), 1u) << "an icon group";
  ASSERT_EQ(u16(4), 5u);
  // A 6-byte header and five 14-byte entries make 76 bytes. With that settled, the entry offsets
  // below, from 6 to 62, stay inside the string.
  ASSERT_EQ(group.size(), 6u + 5 * 14);
  std::vector<int> sizes;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t e = 6 + i * 14;
    // One byte cannot hold 256, so the icon format writes that size as 0.
    const int width = static_cast<unsigned char>(group[e]) == 0 ? 256 : static_cast<unsigned char>(group[e]);
    const int height = static_cast<unsigned char>(group[e + 1]) == 0 ? 256 : static_cast<unsigned char>(group[e + 1]);
    EXPECT_EQ(width, height);
    EXPECT_EQ(u16(e + 6), 32u) << "bits per pixel of entry " << i;
    sizes.push_back(width);
    // The image itself: a 32-bit bitmap of that width.
    const std::string image = exe.get(MAKEINTRESOURCEW(3), static_cast<int>(u16(e + 12)));  // RT_ICON
    ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
    BITMAPINFOHEADER h;
    // Copied out because the string's bytes need not be aligned for the struct. A PNG-compressed
    // image would fail the checks below, having no bitmap header at its start. The header's height
    // is not compared: in an icon it counts the mask too and is twice the picture's.
    std::memcpy(&h, image.data(), sizeof h);
    EXPECT_EQ(h.biWidth, width);
    EXPECT_EQ(h.biBitCount, 32);
  }
  EXPECT_THAT(sizes, ElementsAre(256, 64, 48, 32, 16));
}

TEST(ProgramResources, ItIsAWindowedProgram) {
  const std::string exe = readAll(platform::windows_detail::narrow(besideThisProgram(L"Tessaly.exe")));
  ASSERT_GT(exe.size(), 0x200u);
  std::uint32_t pe = 0;
  // The 4 bytes at 0x3c of the old DOS header give the offset of the PE signature.
  std::memcpy(&pe, exe.data() + 0x3c, 4);
  // The explicit length keeps the two zero bytes, which a plain C string would lose.
  ASSERT_EQ(exe.substr(pe, 4), std::string("PE\0\0", 4));
  std::uint16_t subsystem = 0;
  // The signature takes 4 bytes and the file header 20, and the subsystem lies 68 bytes into the
  // optional header, so it is read at pe + 92. That offset is the same in 32-bit and 64-bit
  // programs.
  std::memcpy(&subsystem, exe.data() + pe + 4 + 20 + 68, 2);  // after the file header, in the optional header
  EXPECT_EQ(subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

}  // namespace
}  // namespace korvane::gui
