// The program's life in the notification area: the window procedure that turns close and
// minimise into hiding, the tray icon with its menu (enabled by connection phase), the hide and
// quit operations the panel calls, the one-time balloon, and the balloons of file offers.
//
// Process-wide state. `subclass`, `trayProc`, `showMain`, `showMenu` and `addTray` run on the
// window's thread; `hideWindow`, `requestQuit`, `notifyMinimized`, `notifyOffer` and `removeTray` may run on
// any thread (they use only calls Windows allows from any thread, and atomics for their flags).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cmd/korvane-gui/shell_calls.h"

namespace korvane::app {
class App;
}

namespace korvane::gui {

inline constexpr UINT kTrayId = 1;
inline constexpr UINT kTrayCallback = WM_USER + 20;  // 0x0414
inline constexpr const char* kTrayTip = "Tessaly";
inline constexpr const char* kBalloonTitle = "Tessaly 仍在运行";
inline constexpr const char* kBalloonText = "窗口已最小化到托盘。左键打开，右键可以退出。";

// The shell's word that the user clicked the balloon (NIN_BALLOONUSERCLICK), in the callback's
// lParam as the mouse messages are.
inline constexpr UINT kBalloonUserClick = WM_USER + 5;  // 0x0405
// The page's view of the file drop, as its address names it.
inline constexpr const char* kFilesView = "files";
// Where the balloon of an offer sends the user.
inline constexpr const char* kOfferAction = "点这里打开文件快传。";

inline constexpr UINT kCmdShow = 1001;
inline constexpr UINT kCmdConnect = 1002;
inline constexpr UINT kCmdDisconnect = 1003;
inline constexpr UINT kCmdQuit = 1004;

// What the tray needs of the connection controller; the program passes its one App.
class TrayApp {
 public:
  virtual ~TrayApp() = default;
  // The current snapshot's phase.
  virtual std::string Phase() = 0;
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
};
std::shared_ptr<TrayApp> trayAppFor(std::shared_ptr<app::App> app);

// ---- process-wide values set by start-up ----
void setApp(std::shared_ptr<TrayApp> app);
void setMainWindow(HWND window);
HWND mainWindow();
// The shell calls every operation here uses (the system's unless a test replaces them).
void setShellCalls(ShellCalls* calls);
ShellCalls& shell();

// Installs trayProc as the window's procedure, keeping the host's procedure for the rest.
void subclass(HWND window);
LRESULT CALLBACK trayProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void showMain(HWND window);
void showMenu(HWND window);
void addTray(HWND window);
void hideWindow();
void requestQuit();
void notifyMinimized();
// Tells of a file offer that waits for the user with a balloon from the icon, when the window
// is hidden (a visible window shows the offer itself) and the icon exists. A click on that
// balloon opens the window on the file view. Any thread. Whether the shell took a balloon.
bool notifyOffer(std::string_view title, std::string_view text);
// What opens the page's file view in the window; start-up sets it once the page is known.
// Called on the window's thread.
void setOpenFilesView(std::function<void()> open);
void removeTray();
void appendItem(HMENU menu, UINT flags, UINT_PTR id, std::string_view text);
HICON loadTrayIcon();

// Copies `text` as UTF-16 into a fixed field, always zero-terminated: a text longer than the
// field is cut at a code-point boundary (never between the halves of a surrogate pair). A text
// holding a zero character leaves the field as it was.
void putUTF16(std::span<wchar_t> field, std::string_view text);
template <std::size_t N>
void putUTF16(wchar_t (&field)[N], std::string_view text) {
  putUTF16(std::span<wchar_t>(field, N), text);
}

// Waits for the connect and disconnect tasks the menu started (tests and orderly ends).
void joinTrayTasks();
// Back to the start-of-process state (tests only).
void resetTrayForTest();

}  // namespace korvane::gui
