/*
 * Drives the tray code through its window procedure and public functions, then compares the exact
 * shell calls and notification records that a recording shell collected. The fixture resets the
 * process-wide state around each test, installs the recorder with made-up handles and clears the
 * log, so expected lists begin after set-up. Most comparisons include order, so swapping two shell
 * calls in the tray code fails a test. The closing tests exercise the UTF-16 copy without the
 * fixture.
 */
#include "cmd/korvane-gui/tray.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "cmd/korvane-gui/testing_shell.h"
#include "ui/offer_notice.h"
#include "xfer/test_support.h"

namespace korvane::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::RecordingShell;

// Made-up values that are only passed along and printed, as 0x10 and 0x99 in the expected lines.
const HWND kWindow = reinterpret_cast<HWND>(0x10);
const WNDPROC kPrevious = reinterpret_cast<WNDPROC>(0x99);

// Counts the actions and notices if one runs on the thread that created the object. Create it on
// the thread that calls trayProc, or the check proves nothing.
class FakeApp final : public TrayApp {
 public:
  std::string phase;
  // Atomic because several menu tasks may call in at the same time.
  std::atomic<int> connects{0}, disconnects{0};
  std::atomic<bool> offThread{true};
  std::thread::id owner = std::this_thread::get_id();
  std::string Phase() override { return phase; }
  void Connect() override { note(connects); }
  void Disconnect() override { note(disconnects); }

 private:
  void note(std::atomic<int>& n) {
    // Starts true and is only ever cleared, so a single call on the owner's thread is enough to
    // fail the test.
    if (std::this_thread::get_id() == owner) offThread = false;
    ++n;
  }
};

class TrayTest : public ::testing::Test {
 protected:
  // The order matters: the reset drops the shell pointer, so the recorder is installed after it,
  // and before subclass, which would otherwise reach the real system. The final clear removes the
  // SetWindowLongPtrW line.
  void SetUp() override {
    resetTrayForTest();
    shell_.previousProc = kPrevious;
    setShellCalls(&shell_);
    setMainWindow(kWindow);
    subclass(kWindow);
    shell_.clear();
  }
  // Joins leftover tasks and drops the pointer to shell_ before that member is destroyed with the
  // fixture.
  void TearDown() override { resetTrayForTest(); }

  // Adds the icon, then forgets the calls made so far.
  void trayAdded() {
    addTray(kWindow);
    shell_.clear();
  }

  // The one record Shell_NotifyIconW got, checked for size, window, id and flags.
  notifyIconData onlyRecord(std::uint32_t flags) {
    const auto notes = shell_.notifications();
    EXPECT_EQ(notes.size(), 1u);
    // EXPECT_EQ does not stop the function, so this guards the access to the first element.
    if (notes.empty()) return {};
    const notifyIconData& d = notes[0].second;
    // The size of the whole record in a 64-bit build.
    EXPECT_EQ(d.CbSize, 976u);
    EXPECT_EQ(d.HWnd, kWindow);
    EXPECT_EQ(d.UID, 1u);
    EXPECT_EQ(d.UFlags, flags);
    return d;
  }

  RecordingShell shell_;
};

std::string w(const wchar_t* s) { return testing::utf8(s); }

TEST_F(TrayTest, SubclassKeepsTheHostProcedureForEverythingElse) {
  // SetUp installed it: GWLP_WNDPROC is -4.
  resetTrayForTest();
  // The reset went back to the system's calls, so the recorder must be installed again before
  // subclass.
  setShellCalls(&shell_);
  shell_.previousProc = kPrevious;
  subclass(kWindow);
  EXPECT_THAT(shell_.calls(), ElementsAre("SetWindowLongPtrW 0x10 -4"));
  shell_.clear();
  // 77 is the recorder's default previousResult, which shows that the host's answer comes back
  // unchanged. WM_SIZE prints as 5.
  EXPECT_EQ(trayProc(kWindow, WM_SIZE, 1, 2), 77);
  EXPECT_THAT(shell_.calls(), ElementsAre("CallWindowProcW 0x99 0x10 5 1 2"));
}

TEST_F(TrayTest, WithoutAHostProcedureUnhandledMessagesAnswerZero) {
  resetTrayForTest();
  setShellCalls(&shell_);
  // subclass then stores a null procedure, and passOn answers 0 without calling the shell.
  shell_.previousProc = nullptr;
  subclass(kWindow);
  shell_.clear();
  EXPECT_EQ(trayProc(kWindow, WM_SIZE, 1, 2), 0);
  EXPECT_THAT(shell_.calls(), IsEmpty());
}

TEST_F(TrayTest, MessageTable) {
  // SW_HIDE is 0, and the 1 is the modify message that carries the balloon.
  const std::vector<std::string> hide = {"ShowWindow 0x10 0", "Shell_NotifyIconW 1"};
  // SW_RESTORE is 9.
  const std::vector<std::string> show = {"ShowWindow 0x10 9", "SetForegroundWindow 0x10"};
  // No app is set, so the phase is empty: connect has flag 0 and disconnect 1, greyed. 2048 is the
  // separator flag 0x800, and 640 480 is the recorder's fixed cursor position.
  const std::vector<std::string> menu = {"CreatePopupMenu",
                                         "AppendMenuW 0x4d 0 1001 显示主窗口",
                                         "AppendMenuW 0x4d 0 1002 连接",
                                         "AppendMenuW 0x4d 1 1003 断开",
                                         "AppendMenuW 0x4d 2048 0 (none)",
                                         "AppendMenuW 0x4d 0 1004 退出",
                                         "SetForegroundWindow 0x10",
                                         "GetCursorPos",
                                         "TrackPopupMenu 0x4d 2 640 480 0 0x10 0",
                                         "PostMessageW 0x10 0 0 0",
                                         "DestroyMenu 0x4d"};
  // The line expected when a message goes to the host's procedure with its arguments unchanged.
  auto passed = [](UINT m, WPARAM wp, LPARAM lp) {
    return std::vector<std::string>{"CallWindowProcW 0x99 0x10 " + std::to_string(m) + " " + std::to_string(wp) +
                                    " " + std::to_string(lp)};
  };
  struct Case {
    const char* name;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::vector<std::string> calls;
    LRESULT result;
  };
  const std::vector<Case> cases = {
      {"close hides", WM_CLOSE, 0, 0, hide, 0},
      {"show command", WM_COMMAND, kCmdShow, 0, show, 0},
      {"command id is the low word", WM_COMMAND, MAKEWPARAM(kCmdShow, 1), 0, show, 0},
      {"unknown command is swallowed", WM_COMMAND, 4242, 0, {}, 0},
      {"minimise hides", WM_SYSCOMMAND, SC_MINIMIZE, 0, hide, 0},
      {"minimise with low bits set", WM_SYSCOMMAND, SC_MINIMIZE | 0x2, 0, hide, 0},
      {"other system command", WM_SYSCOMMAND, SC_MAXIMIZE, 0, passed(WM_SYSCOMMAND, SC_MAXIMIZE, 0), 77},
      {"right button up", kTrayCallback, 0, WM_RBUTTONUP, menu, 0},
      {"context menu key", kTrayCallback, 0, WM_CONTEXTMENU, menu, 0},
      {"left button up", kTrayCallback, 0, WM_LBUTTONUP, show, 0},
      {"left double click", kTrayCallback, 0, WM_LBUTTONDBLCLK, show, 0},
      {"mouse move over icon", kTrayCallback, 0, WM_MOUSEMOVE, {}, 0},
      {"right button down", kTrayCallback, 0, WM_RBUTTONDOWN, {}, 0},
      {"click on a balloon that was no offer's", kTrayCallback, 0, kBalloonUserClick, {}, 0},
      {"other message", WM_PAINT, 3, 4, passed(WM_PAINT, 3, 4), 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run again for each case, because the balloon appears once per process state. Without the
    // reset, the second hiding case would record ShowWindow alone.
    SetUp();
    trayAdded();
    EXPECT_EQ(trayProc(kWindow, c.message, c.wParam, c.lParam), c.result);
    EXPECT_THAT(shell_.calls(), ElementsAreArray(c.calls));
  }
}

TEST_F(TrayTest, QuitRemovesTheIconAtOnceThenTheCloseReallyCloses) {
  trayAdded();
  EXPECT_EQ(trayProc(kWindow, WM_COMMAND, kCmdQuit, 0), 0);
  // The icon is deleted (2) before the close is posted; 16 is WM_CLOSE.
  EXPECT_THAT(shell_.calls(), ElementsAre("Shell_NotifyIconW 2", "PostMessageW 0x10 16 0 0"));
  const auto notes = shell_.notifications();
  ASSERT_EQ(notes.size(), 1u);
  notifyIconData only{};
  only.CbSize = 976;
  only.HWnd = kWindow;
  only.UID = 1;
  // A bytewise comparison, so a flag, text or callback left in the delete record would fail it.
  EXPECT_EQ(std::memcmp(&notes[0].second, &only, sizeof only), 0) << "delete carries only size, window and id";
  shell_.clear();
  // The posted close now goes to the host, which destroys the window.
  EXPECT_EQ(trayProc(kWindow, WM_CLOSE, 0, 0), 77);
  EXPECT_THAT(shell_.calls(), ElementsAre("CallWindowProcW 0x99 0x10 16 0 0"));
  shell_.clear();
  // The exit removes the icon again: nothing happens the second time.
  removeTray();
  EXPECT_THAT(shell_.calls(), IsEmpty());
}

TEST_F(TrayTest, QuitBeforeTheWindowExistsOnlySetsTheFlag) {
  // With no window, removeTray returns early and there is nowhere to post the close.
  setMainWindow(nullptr);
  requestQuit();
  EXPECT_THAT(shell_.calls(), IsEmpty());
}

TEST_F(TrayTest, ConnectAndDisconnectRunOnTasksOfTheirOwn) {
  trayAdded();
  EXPECT_EQ(trayProc(kWindow, WM_COMMAND, kCmdConnect, 0), 0);  // no App yet: nothing
  joinTrayTasks();
  auto app = std::make_shared<FakeApp>();
  setApp(app);
  EXPECT_EQ(trayProc(kWindow, WM_COMMAND, kCmdConnect, 0), 0);
  EXPECT_EQ(trayProc(kWindow, WM_COMMAND, kCmdDisconnect, 0), 0);
  EXPECT_EQ(trayProc(kWindow, WM_COMMAND, kCmdConnect, 0), 0);
  // Tasks may run in any order or overlap; joining them is what makes the counts final.
  joinTrayTasks();
  EXPECT_EQ(app->connects.load(), 2);
  EXPECT_EQ(app->disconnects.load(), 1);
  EXPECT_TRUE(app->offThread.load());
  // Connecting and disconnecting leave the window and the icon untouched.
  EXPECT_THAT(shell_.calls(), IsEmpty());
}

TEST_F(TrayTest, MenuEnablingFollowsThePhase) {
  struct Case {
    const char* phase;
    bool haveApp;
    int connectFlags;
    int disconnectFlags;
  };
  // The flags are 0 for enabled and 1 for greyed, connect first. The last row runs without an app
  // and so with an empty phase.
  const Case cases[] = {
      {"disconnected", true, 0, 1}, {"connected", true, 1, 0},  {"disconnecting", true, 0, 0},
      {"setup", true, 1, 1},        {"connecting", true, 1, 1}, {"", false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    // The fixture is not set up again between rows, so the previous menu's lines must go for the
    // indexes below to fit.
    shell_.clear();
    auto app = std::make_shared<FakeApp>();
    app->phase = c.phase;
    setApp(c.haveApp ? app : nullptr);
    showMenu(kWindow);
    const auto calls = shell_.calls();
    // Stops here if the menu was not built, as the checks below read up to index 3; index 0 is
    // CreatePopupMenu.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[1], "AppendMenuW 0x4d 0 1001 显示主窗口");
    EXPECT_EQ(calls[2], "AppendMenuW 0x4d " + std::to_string(c.connectFlags) + " 1002 连接");
    EXPECT_EQ(calls[3], "AppendMenuW 0x4d " + std::to_string(c.disconnectFlags) + " 1003 断开");
  }
}

TEST_F(TrayTest, NoMenuNoTrouble) {
  // A failed creation ends showMenu at once: nothing is appended, tracked or destroyed.
  shell_.menuFails = true;
  showMenu(kWindow);
  EXPECT_THAT(shell_.calls(), ElementsAre("CreatePopupMenu"));
}

TEST_F(TrayTest, AddTrayFillsTheRecord) {
  shell_.clear();
  addTray(kWindow);
  // LoadImageW gets resource id 1, type 1 for an icon, 32 by 32, and 32768, which is LR_SHARED.
  // The final 0 is the add message.
  EXPECT_THAT(shell_.calls(), ElementsAre("GetModuleHandleExW 0 (none)", "LoadImageW 0x400000 1 1 32 32 32768",
                                          "Shell_NotifyIconW 0"));
  // 0x07 joins the message (1), icon (2) and tip (4) bits.
  const notifyIconData d = onlyRecord(0x07);
  EXPECT_EQ(d.UCallbackMessage, 0x0414u);
  EXPECT_EQ(d.HIcon, reinterpret_cast<HICON>(0x1c0));
  EXPECT_EQ(w(d.SzTip), "Tessaly");
}

TEST_F(TrayTest, WithoutAnIconTheEntryIsAddedWithoutAnImage) {
  shell_.iconFails = true;
  shell_.clear();
  addTray(kWindow);
  const auto notes = shell_.notifications();
  ASSERT_EQ(notes.size(), 1u);
  // Message and tip only, 1 + 4: the icon bit stays off without a handle.
  EXPECT_EQ(notes[0].second.UFlags, 0x05u);
  EXPECT_EQ(notes[0].second.HIcon, nullptr);
}

TEST_F(TrayTest, TheBalloonIsShownOnceAndOnlyWithAnIcon) {
  // No icon: hiding hides, but no balloon (and the flag stays unset for later).
  shell_.notifyFails = true;
  // The shell refuses this add, so trayAdded stays false and the hide below raises no balloon.
  addTray(kWindow);
  shell_.notifyFails = false;
  shell_.clear();
  hideWindow();
  EXPECT_THAT(shell_.calls(), ElementsAre("ShowWindow 0x10 0"));

  addTray(kWindow);
  shell_.clear();
  // Three ways to hide follow one another: each calls ShowWindow, but only the first raises the
  // balloon.
  trayProc(kWindow, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  trayProc(kWindow, WM_CLOSE, 0, 0);
  hideWindow();
  EXPECT_THAT(shell_.calls(), ElementsAre("ShowWindow 0x10 0", "Shell_NotifyIconW 1", "ShowWindow 0x10 0",
                                          "ShowWindow 0x10 0"));
  const notifyIconData d = onlyRecord(0x10);
  EXPECT_EQ(d.DwInfoFlags, 1u);
  EXPECT_EQ(w(d.SzInfoTitle), "Tessaly 仍在运行");
  EXPECT_EQ(w(d.SzInfo), "窗口已最小化到托盘。左键打开，右键可以退出。");
}

TEST_F(TrayTest, ConcurrentHideRequestsShowOneBalloon) {
  trayAdded();
  std::vector<std::jthread> hiders;
  for (int i = 0; i < 8; ++i) hiders.emplace_back([] { hideWindow(); });
  // Destroying the threads joins them, so every hide has finished before the records are counted.
  hiders.clear();
  EXPECT_EQ(shell_.notifications().size(), 1u);
}

// An offer that arrives while the window is hidden raises a balloon from the icon, with the
// sender's names cleaned and cut to the field; a click on it opens the window on the file view.
TEST_F(TrayTest, AnOfferWhileHiddenRaisesABalloonThatOpensTheFileView) {
  int opened = 0;
  setOpenFilesView([&] { ++opened; });
  trayAdded();
  // The recorder reports a visible window by default, and notifyOffer would then decline.
  shell_.windowVisible = false;
  // The name holds a right-to-left override, a line break and 300 letters, to be cleaned and
  // shortened before it reaches the balloon.
  const ui::OfferNotice notice = ui::offerNotice(xfer::testing::waitingOffer("report\u202e\n" + std::string(300, 'x') + ".pdf"),
                                                 kOfferAction);
  EXPECT_TRUE(notifyOffer(notice.title, notice.text));
  EXPECT_THAT(shell_.calls(), ElementsAre("IsWindowVisible 0x10", "Shell_NotifyIconW 1"));
  const notifyIconData d = onlyRecord(0x10);
  EXPECT_EQ(d.DwInfoFlags, 1u);
  EXPECT_EQ(w(d.SzInfoTitle), "收到文件，等待你确认");
  // What remains of the name is "report" and 54 letters, 60 characters in all, then the ellipsis;
  // the override and the line break are gone.
  EXPECT_EQ(w(d.SzInfo), "「report" + std::string(54, 'x') + "…」，12.3 MB，来自 laptop。点这里打开文件快传。");

  shell_.clear();
  EXPECT_EQ(trayProc(kWindow, kTrayCallback, 0, kBalloonUserClick), 0);
  EXPECT_THAT(shell_.calls(), ElementsAre("ShowWindow 0x10 9", "SetForegroundWindow 0x10"));
  // The callback ran in addition to the two calls that bring the window back.
  EXPECT_EQ(opened, 1);
  // The balloon is gone with the click: a second one does nothing more.
  shell_.clear();
  trayProc(kWindow, kTrayCallback, 0, kBalloonUserClick);
  EXPECT_THAT(shell_.calls(), IsEmpty());
  EXPECT_EQ(opened, 1);
}

TEST_F(TrayTest, NoOfferBalloonOverAVisibleWindowOrWithoutAnIcon) {
  int opened = 0;
  setOpenFilesView([&] { ++opened; });
  EXPECT_FALSE(notifyOffer("t", "x"));  // no icon yet
  EXPECT_THAT(shell_.calls(), IsEmpty());
  trayAdded();
  shell_.windowVisible = true;
  EXPECT_FALSE(notifyOffer("t", "x"));
  EXPECT_THAT(shell_.calls(), ElementsAre("IsWindowVisible 0x10"));
  // A balloon the shell refused leaves nothing for a later click.
  shell_.windowVisible = false;
  shell_.notifyFails = true;
  // notifyOffer sets the offer flag before the call and takes it back on refusal, so the click
  // below finds it cleared.
  EXPECT_FALSE(notifyOffer("t", "x"));
  shell_.notifyFails = false;
  shell_.clear();
  trayProc(kWindow, kTrayCallback, 0, kBalloonUserClick);
  EXPECT_THAT(shell_.calls(), IsEmpty());
  // The minimised window's balloon replaced an offer's: a click on it opens nothing.
  shell_.windowVisible = false;
  notifyOffer("t", "x");
  // This is the first hide of the test, so its balloon still appears and clears the offer flag.
  hideWindow();
  shell_.clear();
  trayProc(kWindow, kTrayCallback, 0, kBalloonUserClick);
  EXPECT_THAT(shell_.calls(), IsEmpty());
  EXPECT_EQ(opened, 0);
}

TEST_F(TrayTest, HideWithoutAWindowDoesNothing) {
  trayAdded();
  setMainWindow(nullptr);
  hideWindow();
  // Although the icon was added, removal needs the window's handle and stops without it.
  removeTray();
  EXPECT_THAT(shell_.calls(), IsEmpty());
}

TEST(PutUTF16, Bounds) {
  const std::string pair = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct Case {
    const char* name;
    std::string text;
    std::wstring want;
  };
  // The field has 8 units, so 7 remain for text. Ten letters are cut to 7, and six letters plus a
  // pair make 8, which would split the pair, so only the six stay.
  const Case cases[] = {
      {"fits", "abc", L"abc"},
      {"exactly fills the field with its zero", "abcdefg", L"abcdefg"},
      {"cut at the field size", "abcdefghij", L"abcdefg"},
      {"pair that fits", "abcde" + pair, L"abcde\xD83D\xDE00"},
      {"pair across the end is left out whole", "abcdef" + pair, L"abcdef"},
      {"Chinese text", "托盘托盘托盘托盘托盘", L"托盘托盘托盘托"},
      {"empty", "", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wchar_t field[8];
    // Filler in place of zeros, so the terminator has to come from putUTF16 itself.
    std::fill(std::begin(field), std::end(field), L'#');
    putUTF16(field, c.text);
    EXPECT_EQ(std::wstring(field), c.want);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      // Reading i + 1 stays inside the field, since no expected text is longer than 7 units.
      EXPECT_FALSE(field[i] >= 0xD800 && field[i] <= 0xDBFF && field[i + 1] == 0) << "half a pair at " << i;
    }
  }
}

TEST(PutUTF16, AZeroCharacterLeavesTheFieldAlone) {
  wchar_t field[8] = L"old";
  // The explicit length of 4 keeps the zero and the w; without it the string would end at "ne" and
  // be copied normally.
  putUTF16(field, std::string("ne\0w", 4));
  EXPECT_EQ(std::wstring(field), L"old");
}

TEST(PutUTF16, TheFixedTextsFitTheirFields) {
  notifyIconData d{};
  putUTF16(d.SzTip, kTrayTip);
  putUTF16(d.SzInfoTitle, kBalloonTitle);
  putUTF16(d.SzInfo, kBalloonText);
  // putUTF16 cuts silently, so comparing with the whole constant is what reveals a text that has
  // outgrown its field.
  EXPECT_EQ(w(d.SzTip), kTrayTip);
  EXPECT_EQ(w(d.SzInfoTitle), kBalloonTitle);
  EXPECT_EQ(w(d.SzInfo), kBalloonText);
}

}  // namespace
}  // namespace korvane::gui
