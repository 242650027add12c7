// Which WebView2Loader.dll the window host loads, with the test build's stand-in loader (copied
// beside this program as webview2-loader-standin.dll) playing both the copy on disk and the
// carried bytes.
#include "cmd/korvane-gui/webview2_loader.h"

#include <gtest/gtest.h>

#include "platform/windows/win_util.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <vector>

#include "cmd/korvane-gui/loader_standin.h"
#include "cmd/korvane-gui/testing_files.h"
#include "platform/carried_library.h"
#include "platform/fs.h"
#include "platform/test_temp_dir.h"
#include "platform/windows/test_junction.h"

namespace korvane::gui {
namespace {

using platform::windows_detail::narrow;
using platform::windows_detail::widen;

std::vector<std::uint8_t> readBytes(const std::string& path) {
  const std::string s = testing::readAll(path);
  return {s.begin(), s.end()};
}

// An existing file is truncated but a missing folder is not created, so a test makes the folder
// first. ASSERT_TRUE returns from this helper alone: the calling test goes on, with the failure
// recorded.
void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // Binary mode keeps a 0x0A byte from being written as CR LF, which would change the digest.
  std::ofstream out(std::filesystem::path(widen(path)), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Ignores letter case (the TRUE) and compares cleaned paths, because the system may spell a path
// differently from the way the test joined it.
bool samePath(const std::string& a, const std::string& b) {
  return ::CompareStringOrdinal(widen(platform::cleanPath(a)).c_str(), -1, widen(platform::cleanPath(b)).c_str(), -1,
                                TRUE) == CSTR_EQUAL;
}

std::string moduleFile(void* module) {
  wchar_t buf[MAX_PATH];
  // n excludes the terminator and is 0 on failure, which gives an empty string.
  const DWORD n = ::GetModuleFileNameW(static_cast<HMODULE>(module), buf, MAX_PATH);
  return narrow(std::wstring_view(buf, n));
}

// Each test works in its own temporary folder, where the program folder exists and the carry
// folder is only named, so the latter's existence tells whether the carried loader was written. A
// test adjusts source_ and the files on disk first, then calls the loader.
class WebView2Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = readBytes(narrow(testing::besideThisProgram(L"webview2-loader-standin.dll")));
    ASSERT_GT(standin_.size(), 1000u) << "the stand-in WebView2Loader.dll is missing beside the test program";
    program_ = platform::joinPath(dir_.str(), "program");
    carry_ = platform::joinPath(dir_.str(), "local\\T-saly");
    ASSERT_TRUE(platform::makeDirs(program_, 0755));
    // carried is a span over standin_'s storage, not a copy, so standin_ must not be resized or
    // reassigned from here on; tests that need other bytes change a copy.
    source_ = {program_, {}, standin_, {carry_}};
    planted_ = standin_;
    planted_.insert(planted_.end(), {'e', 'v', 'i', 'l'});
  }
  // Runs before the members are destroyed; Windows refuses to delete a file while it is mapped as
  // a module.
  void TearDown() override {
    // Unloaded here (the program never does) so the test folders can be removed.
    for (void* m : loaded_) ::FreeLibrary(static_cast<HMODULE>(m));
  }
  // loadWebView2Loader, expected to load the stand-in from `path` and reach its entry point.
  void expectLoadedFrom(const std::string& path, bool carried) {
    auto got = loadWebView2Loader(source_);
    ASSERT_TRUE(got) << got.error().message();
    passedOver_ = got->passedOver;
    // Recorded ahead of the checks below, so TearDown releases the module even when one of them
    // ends this helper early.
    loaded_.push_back(got->module);
    EXPECT_TRUE(samePath(got->path, path)) << got->path << " vs " << path;
    // got->path is only what the loader reports; this asks the system which file the module came
    // from.
    EXPECT_TRUE(samePath(moduleFile(got->module), path)) << moduleFile(got->module);
    EXPECT_EQ(got->carried, carried);
    using Create = HRESULT(STDMETHODCALLTYPE*)(PCWSTR, PCWSTR, void*, void*);
    // The step through void* avoids compiler warnings about casting between unlike function types.
    auto create = reinterpret_cast<Create>(reinterpret_cast<void*>(
        ::GetProcAddress(static_cast<HMODULE>(got->module), "CreateCoreWebView2EnvironmentWithOptions")));
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(create(nullptr, nullptr, nullptr, nullptr)), testing::kStandinLoaderResult);
  }

  // Whether a module from this file is in the process.
  static bool inProcess(const std::string& path) { return ::GetModuleHandleW(widen(path).c_str()) != nullptr; }

  platform::testing::TempDir dir_;
  // The stand-in with bytes appended: still loadable, but not what the build carries.
  std::vector<std::uint8_t> standin_, planted_;
  // passedOver_ keeps the reason given by the latest successful load, for a test to check after
  // expectLoadedFrom returns.
  std::string program_, carry_, passedOver_;
  LoaderSource source_;
  // One entry for each successful load, as each has to be matched by its own FreeLibrary.
  std::vector<void*> loaded_;
};

// acceptedBeside is empty here: the copy passes because loadWebView2Loader adds the carried
// loader's digest to the list itself, then returns before it reaches the writing step.
TEST_F(WebView2Loader, ACopyOfTheCarriedLoaderBesideTheProgramWinsAndNothingIsWritten) {
  const std::string beside = platform::joinPath(program_, "WebView2Loader.dll");
  writeBytes(beside, standin_);
  expectLoadedFrom(beside, false);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(widen(carry_)))) << "the carried loader was written too";
}

// SetUp makes neither "local" nor "T-saly" under it, so the write has to create both levels.
TEST_F(WebView2Loader, TheCarriedLoaderIsWrittenToTheUsersFolderAndLoadedFromThere) {
  const std::string copy = platform::joinPath(carry_, "WebView2Loader.dll");
  expectLoadedFrom(copy, true);
  EXPECT_EQ(readBytes(copy), standin_);
}

TEST_F(WebView2Loader, ADifferentFileAtTheCarriedPlaceIsReplacedBeforeItLoads) {
  // Still loadable with bytes appended: only the digest check keeps it out.
  const std::string copy = platform::joinPath(carry_, "WebView2Loader.dll");
  ASSERT_TRUE(platform::makeDirs(carry_, 0755));
  auto tampered = standin_;
  tampered.insert(tampered.end(), {'e', 'v', 'i', 'l'});
  writeBytes(copy, tampered);
  expectLoadedFrom(copy, true);
  // The path and the entry point's result would be the same for either file, so only the bytes
  // show that the replacement took place.
  EXPECT_EQ(readBytes(copy), standin_);
}

// The accepted list holds just the carried digest, which planted_ does not match, so the refusal
// turns into passedOver text and the carried loader is used.
TEST_F(WebView2Loader, APlantedLoaderBesideTheProgramIsPassedOverForTheCarriedOne) {
  const std::string beside = platform::joinPath(program_, "WebView2Loader.dll");
  writeBytes(beside, planted_);
  expectLoadedFrom(platform::joinPath(carry_, "WebView2Loader.dll"), true);
  // Asking by full path matters: the carried copy, loaded by now, has the same base name and must
  // not count.
  EXPECT_FALSE(inProcess(beside)) << "the planted loader was loaded";
  EXPECT_EQ(passedOver_, beside + ": SHA-256 " + platform::sha256Hex(planted_) + " is not one this build knows");
  EXPECT_EQ(readBytes(beside), planted_) << "the planted file is the user's to remove, not ours";
}

TEST_F(WebView2Loader, APlantedLoaderWithNothingCarriedIsAClearFailure) {
  const std::string beside = platform::joinPath(program_, "WebView2Loader.dll");
  writeBytes(beside, planted_);
  // This also takes the carried digest out of the accepted list, so nothing is left that could
  // match or be written.
  source_.carried = {};
  auto got = loadWebView2Loader(source_);
  // got->path is read only when the assertion fails, which is when got holds a value.
  ASSERT_FALSE(got) << "loaded " << got->path;
  EXPECT_EQ(got.error().message(), "WebView2Loader.dll beside the program is not used (" + beside + ": SHA-256 " +
                                       platform::sha256Hex(planted_) +
                                       " is not one this build knows) and this build carries none");
  EXPECT_FALSE(inProcess(beside)) << "the planted loader was loaded";
}

TEST_F(WebView2Loader, ALoaderBesideTheProgramWithADigestTheBuildKnowsIsLoadedFromThatFile) {
  const std::string beside = platform::joinPath(program_, "WebView2Loader.dll");
  writeBytes(beside, planted_);
  source_.carried = {};
  // Listed as the build's setting lists them, in capitals too.
  std::string known = platform::sha256Hex(planted_);
  // toupper is undefined for negative values, so the char passes through unsigned char first.
  for (char& c : known) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The matching digest stands second, so the search has to go on past an entry that differs.
  source_.acceptedBeside = {std::string(64, '0'), known};
  expectLoadedFrom(beside, false);
  EXPECT_TRUE(passedOver_.empty()) << passedOver_;
}

TEST_F(WebView2Loader, AProgramFolderThatIsAJunctionIsNotTrusted) {
  // The program started through a junction that a planter controls: what lies beside it there
  // is not used even with the carried loader's own digest.
  const std::string real = platform::joinPath(dir_.str(), "elsewhere");
  ASSERT_TRUE(platform::makeDirs(real, 0755));
  writeBytes(platform::joinPath(real, "WebView2Loader.dll"), standin_);
  const std::string link = platform::joinPath(dir_.str(), "program-link");
  platform::testing::Junction junction(link, real);
  // Where no junction can be made the test is skipped, since there would be nothing to refuse.
  if (!junction.made()) GTEST_SKIP() << "this system makes no junction here: " << junction.why();
  source_.programFolder = link;
  expectLoadedFrom(platform::joinPath(carry_, "WebView2Loader.dll"), true);
  // The digest would have matched, so the reason has to name the junction rather than the SHA-256.
  EXPECT_NE(passedOver_.find("it is a junction"), std::string::npos) << passedOver_;
}

// The program folder exists but holds no loader, so passedOver stays empty and the shorter of the
// two messages is chosen.
TEST_F(WebView2Loader, NeitherBesideTheProgramNorCarriedIsNotFound) {
  source_.carried = {};
  auto got = loadWebView2Loader(source_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "WebView2Loader.dll not found beside the program and this build carries none");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(widen(carry_))));
}

TEST_F(WebView2Loader, ACarriedLoaderWithNowhereToWriteItSaysSo) {
  // A file stands where the folder would have to be made.
  writeBytes(platform::joinPath(dir_.str(), "local"), {1, 2, 3});
  auto got = loadWebView2Loader(source_);
  ASSERT_FALSE(got);
  // rfind with position 0 is a starts-with test; the detail after this prefix is left open.
  EXPECT_EQ(got.error().message().rfind("无法释放内置的 WebView2Loader.dll。请把程序放到可写目录，或以管理员身份运行。", 0), 0u)
      << got.error().message();
}

TEST(WebView2LoaderDefaults, BesideThisProgramThenTSalyUnderLocalAppData) {
  const LoaderSource s = defaultLoaderSource();
  // No file "x" needs to exist, as only the folder part of the path is used.
  EXPECT_TRUE(samePath(s.programFolder, platform::dirName(narrow(testing::besideThisProgram(L"x")))));
  // The list is empty when the system gives no per-user folder, so its entry is checked only when
  // there is one.
  if (!s.carryFolders.empty()) {
    ASSERT_EQ(s.carryFolders.size(), 1u);
    EXPECT_EQ(platform::baseName(s.carryFolders[0]), "T-saly");
  }
  // This build was given no loader to carry and no digest to accept.
  EXPECT_TRUE(carriedWebView2Loader().empty());
  EXPECT_TRUE(acceptedWebView2LoaderDigests().empty());
  EXPECT_TRUE(s.acceptedBeside.empty());
}

}  // namespace
}  // namespace korvane::gui
