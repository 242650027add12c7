// Starts the built programs as real processes under a display: the program with a plain window
// in place of the browser (korvane-gui-fakehost.exe) and Tessaly.exe itself, which has no
// browser here and must say so. Screenshots of the message boxes are kept in the folder named
// by KORVANE_GUI_ARTEFACTS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <winsock2.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include "cmd/korvane-gui/host.h"
#include "cmd/korvane-gui/startup.h"
#include "cmd/korvane-gui/tray.h"
#include "platform/carried_library.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "cmd/korvane-gui/testing_files.h"
#include "platform/test_temp_dir.h"
#include "platform/windows/win_util.h"
#include "ui/offer_notice.h"
#include "xfer/test_support.h"

namespace korvane::gui {
namespace {

using testing::besideThisProgram;
using testing::readAll;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::windows_detail::narrow;
using platform::windows_detail::widen;

constexpr auto kLimit = std::chrono::seconds(60);

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = kLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A program to start by its full path rather than from beside this test program.
struct FullPath {
  std::wstring path;
};

class Child {
 public:
  explicit Child(const wchar_t* program, const std::wstring& args = L"")
      : Child(FullPath{besideThisProgram(program)}, args) {}
  explicit Child(const FullPath& program, const std::wstring& args = L"") {
    std::wstring command = L"\"" + program.path + L"\"";
    if (!args.empty()) command += L" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ok_ = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    if (ok_) {
      process_.reset(pi.hProcess);
      ::CloseHandle(pi.hThread);
    }
  }
  ~Child() {
    if (running()) ::TerminateProcess(process_.get(), 99);
  }
  bool started() const { return ok_; }
  bool running() const { return process_.valid() && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
  // The exit status, or -1 when it has not ended within the limit.
  int wait(std::chrono::seconds limit = kLimit) {
    if (!process_.valid()) return -1;
    if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count() * 1000)) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return static_cast<int>(code);
  }

 private:
  bool ok_ = false;
  platform::windows_detail::Handle process_;
};

// Handles what has come for this thread's windows: a window of the test's own paints only then,
// and the shell waits for its answers to the icon's notifications before it goes on.
void pumpMessages() {
  MSG m;
  while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
}

// Asks the script that runs these tests for a picture of the screen (the X server's own, which
// shows what Wine drew) and waits until it is taken: a "<name>.request" file in the artefact
// folder is answered with "<name>.png" and "<name>.done".
void screenshot(const std::string& name) {
  const std::string folder = platform::envOrEmpty("KORVANE_GUI_ARTEFACTS");
  if (folder.empty()) return;
  const std::string done = platform::joinPath(folder, name + ".done");
  ASSERT_TRUE(platform::writeFile(platform::joinPath(folder, name + ".request"), name, 0644));
  EXPECT_TRUE(waitFor([&] {
    pumpMessages();
    return platform::fileExists(done);
  })) << "no screenshot " << name;
}

// The message box titled "Tessaly", once it shows its text.
HWND waitForBox() {
  HWND box = nullptr;
  waitFor([&] {
    box = ::FindWindowW(L"#32770", L"Tessaly");
    return box && ::IsWindowVisible(box) && ::GetDlgItem(box, 0xFFFF);
  });
  if (box) {
    // Have it painted before the picture is taken.
    ::RedrawWindow(box, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutW(box, WM_NULL, 0, 0, SMTO_BLOCK, 10000, &ignored);
  }
  return box;
}

std::string boxText(HWND box) {
  wchar_t text[1024] = {};
  ::GetDlgItemTextW(box, 0xFFFF, text, 1024);
  return narrow(text);
}

// A panel request on a raw connection whose body arrives one byte every 100 ms: first a whole
// request on the same connection proves the server's task for it runs, then a sign-in whose
// declared body is far longer than what is ever sent in a test.
class Trickle {
 public:
  Trickle(int port, const std::string& token) {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    sock_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!sendAll("GET /ui/" + token + "/api/status HTTP/1.1\r\n" + host + "\r\n")) return;
    // The status answer, up to the end of its headers at least.
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const int n = ::recv(sock_, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, n);
    }
    if (got.rfind("HTTP/1.1 200", 0) != 0) return;
    if (!sendAll("POST /ui/" + token + "/api/login HTTP/1.1\r\n" + host +
                 "Sec-Fetch-Site: same-origin\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n{")) {
      return;
    }
    started_ = true;
    sender_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (!sendAll(" ")) return;  // the program has ended
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~Trickle() {
    sender_ = {};
    if (sock_ != INVALID_SOCKET) ::closesocket(sock_);
  }
  bool started() const { return started_; }
  // Stops sending and reads what is left on the connection: no answer to the sign-in when it
  // was still in progress as the program ended.
  std::string answer() {
    sender_ = {};
    DWORD limit = 10000;
    ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    std::string got;
    char buf[4096];
    for (int n; (n = ::recv(sock_, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
    return got;
  }

 private:
  bool sendAll(const std::string& data) {
    return ::send(sock_, data.data(), static_cast<int>(data.size()), 0) == static_cast<int>(data.size());
  }
  SOCKET sock_ = INVALID_SOCKET;
  bool started_ = false;
  std::jthread sender_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setEnv("KORVANE_STATE_DIR", dir_.file("data"));
    platform::setEnv("KORVANE_TEST_HOST_LOG", dir_.file("host.log"));
    platform::setEnv("KORVANE_GUI_DEBUG", std::nullopt);
  }
  void TearDown() override {
    platform::setEnv("KORVANE_STATE_DIR", std::nullopt);
    platform::setEnv("KORVANE_TEST_HOST_LOG", std::nullopt);
  }
  std::string log() const { return readAll(dir_.file("data\\gui.log")); }
  std::string hostLog() const { return readAll(dir_.file("host.log")); }

  platform::testing::TempDir dir_;
};

HWND findMainWindow() { return ::FindWindowW(L"webview", L"Tessaly"); }

TEST_F(ProgramTest, RunsHidesComesBackForASecondStartAndQuitsWithinTheHttpLimit) {
  Child first(L"korvane-gui-fakehost.exe");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(waitFor([&] { return log().find("window ready") != std::string::npos; })) << log();

  // The address the window got, and what the log says.
  std::smatch m;
  const std::string host = hostLog();
  ASSERT_TRUE(std::regex_search(host, m, std::regex(R"(navigate http://127\.0\.0\.1:(\d+)/ui/([0-9a-f]{32})/\n)")))
      << host;
  const std::string port = m[1], token = m[2];
  EXPECT_THAT(host, HasSubstr("create debug=0 data=" + dir_.file("data\\webview2") +
                              " focus=1 title=Tessaly size=420x740 icon=1 center=1\nmin 380x620\n"));
  EXPECT_THAT(log(), HasSubstr(" window ready, local ui on 127.0.0.1:" + port + "\n"));
  EXPECT_THAT(log(), Not(HasSubstr(token)));

  // The window: class "webview", title "Tessaly", 420 by 740, never smaller than 380 by 620.
  HWND window = findMainWindow();
  ASSERT_NE(window, nullptr);
  RECT r{};
  ::GetWindowRect(window, &r);
  EXPECT_EQ(r.right - r.left, 420);
  EXPECT_EQ(r.bottom - r.top, 740);
  ::SetWindowPos(window, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER);
  ::GetWindowRect(window, &r);
  EXPECT_GE(r.right - r.left, 380);
  EXPECT_GE(r.bottom - r.top, 620);

  // The close button hides; the program keeps running.
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(waitFor([&] { return !::IsWindowVisible(window); }));
  EXPECT_TRUE(first.running());

  // A second start brings the hidden window back and ends, leaving one more start line.
  Child second(L"korvane-gui-fakehost.exe");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(waitFor([&] { return ::IsWindowVisible(window) != FALSE; }));
  EXPECT_EQ(count(log(), "Korvane GUI 0.7.0 starting"), 2) << log();
  EXPECT_EQ(count(log(), "window ready"), 1);
  EXPECT_TRUE(first.running());

  // A request whose body keeps trickling in stays in progress for as long as its sender likes;
  // when the panel asks to quit, the exit waits for it at most its limit and ends anyway.
  Trickle slow(std::stoi(port), token);
  ASSERT_TRUE(slow.started());
  httplib::Client panel("127.0.0.1", std::stoi(port));
  auto quit = panel.Post("/ui/" + token + "/api/quit", httplib::Headers{{"Sec-Fetch-Site", "same-origin"}}, "",
                         "application/json");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 200);
  EXPECT_EQ(first.wait(std::chrono::seconds(60)), 0) << "a request in progress must not hold the exit";
  // (What is left of the status answer's body may come first; no second answer may follow.)
  EXPECT_THAT(slow.answer(), Not(HasSubstr("HTTP/1.1"))) << "the slow request was still in progress when the program ended";
  EXPECT_THAT(hostLog(), HasSubstr("destroy\nexit\n"));
}

// The start at sign-in: straight into the tray, and a second start at sign-in leaves it there,
// while one by hand brings it forward.
TEST_F(ProgramTest, InTheBackgroundTheWindowStartsHiddenInTheTray) {
  Child first(L"korvane-gui-fakehost.exe", L"--background");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(waitFor([&] { return log().find("window ready") != std::string::npos; })) << log();
  HWND window = findMainWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(waitFor([&] { return !::IsWindowVisible(window); }));

  Child again(L"korvane-gui-fakehost.exe", L"--background");
  ASSERT_TRUE(again.started());
  EXPECT_EQ(again.wait(), 0);
  EXPECT_FALSE(::IsWindowVisible(window)) << "a second start at sign-in must not open the window";

  Child byHand(L"korvane-gui-fakehost.exe");
  ASSERT_TRUE(byHand.started());
  EXPECT_EQ(byHand.wait(), 0);
  EXPECT_TRUE(waitFor([&] { return ::IsWindowVisible(window) != FALSE; }));
  EXPECT_EQ(count(log(), "Korvane GUI 0.7.0 starting"), 3) << log();

  Child quit(L"Tessaly.exe", L"--quit");
  ASSERT_TRUE(quit.started());
  EXPECT_EQ(quit.wait(), 0);
  EXPECT_EQ(first.wait(), 0);
}

// What the installer does before it replaces or removes the program.
TEST_F(ProgramTest, QuitEndsTheRunningInstanceAsItsTrayMenuWould) {
  Child first(L"korvane-gui-fakehost.exe");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(waitFor([&] { return log().find("window ready") != std::string::npos; })) << log();
  Child quit(L"Tessaly.exe", L"--quit");
  ASSERT_TRUE(quit.started());
  EXPECT_EQ(quit.wait(), 0);
  EXPECT_FALSE(first.running()) << "--quit returns only once the instance has ended";
  EXPECT_EQ(first.wait(), 0);
  EXPECT_THAT(hostLog(), HasSubstr("destroy\nexit\n"));
  EXPECT_THAT(log(), HasSubstr(" Korvane GUI 0.7.0 asked to quit the running instance\n"));
  EXPECT_THAT(log(), Not(HasSubstr("has not ended in time")));

  // With nothing running it ends at once, having found nothing to ask.
  Child alone(L"Tessaly.exe", L"--quit");
  ASSERT_TRUE(alone.started());
  EXPECT_EQ(alone.wait(std::chrono::seconds(30)), 0);
}

TEST_F(ProgramTest, WithoutWebView2TheProgramShowsTheInstallHintAndTheLogPath) {
  Child program(L"Tessaly.exe");
  ASSERT_TRUE(program.started());
  HWND box = waitForBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(boxText(box), std::string(kNoWindow) + "\n\n日志：" + dir_.file("data\\gui.log"));
  screenshot("tessaly-no-webview2");
  EXPECT_EQ(findMainWindow(), nullptr) << "no window is left behind";
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_THAT(log(), HasSubstr(" startup failed: " + std::string(kNoWindow) + "\n"));
  // This build carries no loader and none lies beside the program.
  EXPECT_THAT(log(), HasSubstr(" webview2: WebView2Loader.dll not found beside the program and this build carries none\n"));
}

TEST_F(ProgramTest, APlantedWebView2LoaderBesideTessalyIsNeverLoaded) {
  // Tessaly.exe started from a folder others can write, as a Downloads folder is, where someone
  // put a WebView2Loader.dll: the test build's stand-in with bytes appended, loadable as it is.
  const std::string folder = dir_.file("downloads");
  ASSERT_TRUE(platform::makeDirs(folder, 0755));
  const std::string program = platform::joinPath(folder, "Tessaly.exe");
  ASSERT_TRUE(::CopyFileW(besideThisProgram(L"Tessaly.exe").c_str(), widen(program).c_str(), FALSE));
  std::string planted = readAll(narrow(besideThisProgram(L"webview2-loader-standin.dll")));
  ASSERT_GT(planted.size(), 1000u) << "the stand-in WebView2Loader.dll is missing beside the test program";
  planted += "evil";
  const std::string plantedPath = platform::joinPath(folder, "WebView2Loader.dll");
  ASSERT_TRUE(platform::writeFile(plantedPath, planted, 0644));
  const std::string digest =
      platform::sha256Hex({reinterpret_cast<const std::uint8_t*>(planted.data()), planted.size()});

  Child started(FullPath{widen(program)});
  ASSERT_TRUE(started.started());
  HWND box = waitForBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(boxText(box), std::string(kNoWindow) + "\n\n日志：" + dir_.file("data\\gui.log"));
  screenshot("tessaly-planted-webview2-loader");
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(started.wait(), 0);
  // The build carries no loader and knows no digest, so nothing is loaded at all.
  EXPECT_THAT(log(), HasSubstr(" webview2: WebView2Loader.dll beside the program is not used (" + plantedPath +
                               ": SHA-256 " + digest + " is not one this build knows) and this build carries none\n"));
}

TEST_F(ProgramTest, ASecondStartThatFindsNoWindowSaysTheProgramRuns) {
  // This test holds the mutex, as a first instance that never made its window would.
  platform::windows_detail::Handle mutex(::CreateMutexW(nullptr, FALSE, kMutexName));
  ASSERT_TRUE(mutex.valid());
  Child program(L"Tessaly.exe");
  ASSERT_TRUE(program.started());
  HWND box = waitForBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(boxText(box), kAlreadyRunning);
  screenshot("tessaly-already-running");
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(count(log(), "Korvane GUI 0.7.0 starting"), 1);
  EXPECT_THAT(log(), Not(HasSubstr("window ready")));
}

// The tray of a real window through the system's shell: a file offered while the window is
// hidden raises a balloon from the icon, and the shell's word of a click on it brings the
// window back on the file view.
TEST(TrayWindow, AnOfferWhileHiddenRaisesABalloonWhoseClickOpensTheFileView) {
  resetTrayForTest();
  HostOptions options;
  options.title = kTitle;
  options.width = 900;
  options.height = 640;
  options.icon = 1;
  options.center = true;
  auto window = HostWindow::create(options, {});
  ASSERT_TRUE(window);
  const HWND hwnd = window->handle();
  setMainWindow(hwnd);
  subclass(hwnd);
  addTray(hwnd);
  int opened = 0;
  setOpenFilesView([&] { ++opened; });
  ::ShowWindow(hwnd, SW_SHOW);
  hideWindow();
  ASSERT_FALSE(::IsWindowVisible(hwnd));

  const xfer::Item offer = xfer::testing::waitingOffer("季度报告\u202e\nfdp.exe");
  const ui::OfferNotice notice = ui::offerNotice(offer, kOfferAction);
  EXPECT_EQ(notice.text, "「季度报告fdp.exe」，12.3 MB，来自 laptop。点这里打开文件快传。");
  EXPECT_TRUE(notifyOffer(notice.title, notice.text)) << "the shell took no balloon";
  // The shell draws the balloon a moment later, as a tooltip window (under Wine, as these
  // tests run; newer Windows shows a notification instead): the picture waits for it.
  EXPECT_TRUE(waitFor([] {
    pumpMessages();
    bool shown = false;
    ::EnumWindows(
        [](HWND w, LPARAM found) -> BOOL {
          wchar_t name[64] = {};
          ::GetClassNameW(w, name, 64);
          if (std::wstring_view(name) == L"tooltips_class32" && ::IsWindowVisible(w)) {
            *reinterpret_cast<bool*>(found) = true;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&shown));
    return shown;
  })) << "the shell showed no balloon";
  screenshot("tessaly-offer-balloon");

  // Delivered as the shell delivers it: to the window, as its icon's callback message.
  ::SendMessageW(hwnd, kTrayCallback, 0, kBalloonUserClick);
  EXPECT_TRUE(::IsWindowVisible(hwnd));
  EXPECT_EQ(opened, 1);
  screenshot("tessaly-offer-opened");

  removeTray();
  window->destroy();
  resetTrayForTest();
}

}  // namespace
}  // namespace korvane::gui
