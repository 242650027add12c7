/*
 * Keeps the program reachable from the notification area by putting its own procedure in front of
 * the window's. Close and minimise hide the window, icon clicks restore it or open a menu, and
 * messages it does not handle go to the saved host procedure. Menu choices return as WM_COMMAND,
 * and connect or disconnect then run on separate threads. Everything shares one process-wide
 * state: atomics for handles and flags, a mutex for the app, the tasks and the file-view callback.
 * Hiding and quitting reach the window only after setMainWindow, and balloons need a successful
 * addTray.
 */
#include "cmd/korvane-gui/tray.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/snapshot.h"
#include "platform/windows/win_util.h"

namespace korvane::gui {
namespace {

using platform::windows_detail::widen;

constexpr DWORD kNimAdd = 0;
constexpr DWORD kNimModify = 1;
constexpr DWORD kNimDelete = 2;
constexpr UINT kNifMessage = 0x01;
constexpr UINT kNifIcon = 0x02;
constexpr UINT kNifTip = 0x04;
constexpr UINT kNifInfo = 0x10;
constexpr DWORD kNiifInfo = 1;
constexpr UINT kMfString = 0;
constexpr UINT kMfGrayed = 1;
constexpr UINT kMfSeparator = 0x800;
constexpr UINT kTpmRightButton = 0x0002;

// The record every Shell_NotifyIconW call starts from: all zero but its size.
notifyIconData emptyRecord() {
  notifyIconData d{};
  d.CbSize = sizeof(notifyIconData);
  return d;
}

// A balloon from the icon: an information balloon with its title and text.
notifyIconData balloonRecord(HWND window, std::string_view title, std::string_view text) {
  notifyIconData d = emptyRecord();
  d.HWnd = window;
  d.UID = kTrayId;
  d.UFlags = kNifInfo;
  d.DwInfoFlags = kNiifInfo;
  putUTF16(d.SzInfoTitle, title);
  putUTF16(d.SzInfo, text);
  return d;
}

class AppAdapter final : public TrayApp {
 public:
  explicit AppAdapter(std::shared_ptr<app::App> app) : app_(std::move(app)) {}
  std::string Phase() override { return app_->Snapshot().Phase; }
  void Connect() override { (void)app_->Connect(); }
  void Disconnect() override { (void)app_->Disconnect(); }

 private:
  std::shared_ptr<app::App> app_;
};

// The flag is shared with the thread's lambda, so it can be polled while the thread runs.
// Destroying the jthread joins it, and as the lambda takes no stop token, that waits for the whole
// action.
struct MenuTask {
  std::shared_ptr<std::atomic<bool>> done;
  std::jthread thread;
};

struct TrayState {
  std::atomic<ShellCalls*> calls{nullptr};
  std::atomic<HWND> window{nullptr};
  std::atomic<WNDPROC> previous{nullptr};
  std::atomic<HICON> icon{nullptr};
  std::atomic<bool> trayAdded{false};
  std::atomic<bool> quitting{false};
  std::atomic<bool> balloonShown{false};
  // The balloon last shown was an offer's, so a click on it opens the file view.
  std::atomic<bool> offerBalloon{false};

  std::mutex mu;
  // Guarded by mu:
  std::shared_ptr<TrayApp> app;
  std::vector<MenuTask> tasks;  // connect/disconnect started from the menu
  std::function<void()> openFilesView;
};

// Built on first use, which the language makes thread-safe for a local static.
TrayState& state() {
  static TrayState s;
  return s;
}

// Returns a counted copy, so the app outlives a concurrent setApp and its methods run without the
// mutex held.
std::shared_ptr<TrayApp> currentApp() {
  std::lock_guard lock(state().mu);
  return state().app;
}

// Runs a connect or disconnect off the window's thread, so the procedure never waits for the
// tunnel. Finished tasks are joined when the next one starts.
void startTask(void (TrayApp::*action)()) {
  // Must precede the lock below, because currentApp() takes the same non-recursive mutex.
  std::shared_ptr<TrayApp> app = currentApp();
  if (!app) return;
  std::lock_guard lock(state().mu);
  auto& tasks = state().tasks;
  // Only tasks that have set done are dropped, so the join in their destructor is brief. Tasks
  // still running stay in the list, and a connect and a disconnect may therefore overlap.
  std::erase_if(tasks, [](const MenuTask& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The lambda owns a reference to the app, so setApp(nullptr) cannot destroy it in the middle of
  // an action.
  tasks.push_back(MenuTask{done, std::jthread([app, action, done] {
                             ((*app).*action)();
                             done->store(true);
                           })});
}

// Enabled when the phase allows it, greyed otherwise.
UINT enabledIf(bool enabled) { return enabled ? kMfString : kMfGrayed; }

void showFilesView(HWND window) {
  showMain(window);
  std::function<void()> open;
  {
    // The callback is copied under the lock and called after it, so it may itself call functions
    // that take the mutex.
    std::lock_guard lock(state().mu);
    open = state().openFilesView;
  }
  if (open) open();
}

void hideToTray(HWND window) {
  shell().ShowWindow(window, SW_HIDE);
  notifyMinimized();
}

}  // namespace

std::shared_ptr<TrayApp> trayAppFor(std::shared_ptr<app::App> app) {
  // Null stays null instead of becoming an adapter that would dereference it; startTask and
  // showMenu check for that.
  if (!app) return nullptr;
  return std::make_shared<AppAdapter>(std::move(app));
}

void setApp(std::shared_ptr<TrayApp> app) {
  std::lock_guard lock(state().mu);
  state().app = std::move(app);
}

void setMainWindow(HWND window) { state().window.store(window); }
HWND mainWindow() { return state().window.load(); }

void setShellCalls(ShellCalls* calls) { state().calls.store(calls); }
// The replacement is borrowed, not owned: it must stay alive until setShellCalls is given
// something else.
ShellCalls& shell() {
  ShellCalls* calls = state().calls.load();
  return calls ? *calls : systemShellCalls();
}

// Call it once per window. A second call would get trayProc back as the old procedure, and passing
// a message on would then recurse without end.
void subclass(HWND window) {
  LONG_PTR old = shell().SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&trayProc));
  state().previous.store(reinterpret_cast<WNDPROC>(old));
}

LRESULT CALLBACK trayProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto passOn = [&]() -> LRESULT {
    WNDPROC previous = state().previous.load();
    if (!previous) return 0;
    return shell().CallWindowProcW(previous, window, message, wParam, lParam);
  };
  switch (message) {
    case WM_CLOSE:
      // requestQuit sets this flag before posting WM_CLOSE, which is how a real close is told from
      // the user's close button.
      if (state().quitting.load()) return passOn();
      hideToTray(window);
      return 0;
    case WM_COMMAND:
      // The high word holds a notification code, so the id is compared without it.
      switch (LOWORD(wParam)) {
        case kCmdShow:
          showMain(window);
          break;
        case kCmdConnect:
          startTask(&TrayApp::Connect);
          break;
        case kCmdDisconnect:
          startTask(&TrayApp::Disconnect);
          break;
        case kCmdQuit:
          requestQuit();
          break;
        default:
          break;  // not ours, and not the host's either: its menu ids are not in this window
      }
      return 0;
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of wParam itself: 0xF022 masked gives 0xF020, which is
      // SC_MINIMIZE.
      if ((wParam & 0xFFF0) == SC_MINIMIZE) {
        hideToTray(window);
        return 0;
      }
      return passOn();
    case kTrayCallback:
      // Version-0 callbacks: lParam is the mouse message itself.
      switch (static_cast<UINT>(lParam)) {
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP:
          showMenu(window);
          break;
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
          showMain(window);
          break;
        case kBalloonUserClick:
          // The exchange uses up the flag, so one offer balloon opens the file view at most once,
          // and a click on the minimise balloon opens nothing.
          if (state().offerBalloon.exchange(false)) showFilesView(window);
          break;
        default:
          break;
      }
      return 0;
    default:
      return passOn();
  }
}

void showMain(HWND window) {
  shell().ShowWindow(window, SW_RESTORE);
  shell().SetForegroundWindow(window);
}

void showMenu(HWND window) {
  HMENU menu = shell().CreatePopupMenu();
  if (!menu) return;
  std::shared_ptr<TrayApp> app = currentApp();
  // Read once, so both entries are judged by the same phase. Without an app it is empty, which
  // enables connect and greys disconnect.
  const std::string phase = app ? app->Phase() : std::string();
  const bool canConnect = phase != app::kPhaseConnected && phase != app::kPhaseConnecting && phase != app::kPhaseSetup;
  // While disconnecting, both entries are enabled, since canConnect does not exclude that phase.
  const bool canDisconnect = phase == app::kPhaseConnected || phase == app::kPhaseDisconnecting;
  appendItem(menu, kMfString, kCmdShow, "显示主窗口");
  appendItem(menu, enabledIf(canConnect), kCmdConnect, "连接");
  appendItem(menu, enabledIf(canDisconnect), kCmdDisconnect, "断开");
  appendItem(menu, kMfSeparator, 0, "");
  appendItem(menu, kMfString, kCmdQuit, "退出");
  // Windows needs the owner in the foreground before the menu opens; otherwise a click elsewhere
  // would not close it.
  shell().SetForegroundWindow(window);
  point where{};
  shell().GetCursorPos(&where);
  // The chosen entry comes back to the window as WM_COMMAND.
  shell().TrackPopupMenu(menu, kTpmRightButton, where.X, where.Y, 0, window, nullptr);
  // Lets the menu close properly when the user clicks elsewhere.
  shell().PostMessageW(window, WM_NULL, 0, 0);
  shell().DestroyMenu(menu);
}

void appendItem(HMENU menu, UINT flags, UINT_PTR id, std::string_view text) {
  // Separators arrive with empty text and get a null pointer.
  if (text.empty()) {
    shell().AppendMenuW(menu, flags, id, nullptr);
    return;
  }
  const std::wstring wide = widen(text);
  shell().AppendMenuW(menu, flags, id, wide.c_str());
}

HICON loadTrayIcon() {
  HMODULE module = nullptr;
  if (!shell().GetModuleHandleExW(0, nullptr, &module) || !module) return nullptr;
  // LR_SHARED leaves the image owned by the system, so nothing here destroys it.
  HANDLE image = shell().LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, LR_SHARED);
  return static_cast<HICON>(image);
}

void addTray(HWND window) {
  HICON icon = loadTrayIcon();
  state().icon.store(icon);
  notifyIconData d = emptyRecord();
  d.HWnd = window;
  d.UID = kTrayId;
  d.UFlags = kNifMessage | kNifTip;
  d.UCallbackMessage = kTrayCallback;
  // The icon bit is set only with a real handle: flags are 0x07 with an image and 0x05 without.
  if (icon) {
    d.UFlags |= kNifIcon;
    d.HIcon = icon;
  }
  putUTF16(d.SzTip, kTrayTip);
  // A refused add leaves this false, which turns off both kinds of balloon and makes removeTray do
  // nothing.
  state().trayAdded.store(shell().Shell_NotifyIconW(kNimAdd, &d) != FALSE);
}

void hideWindow() {
  HWND window = mainWindow();
  if (!window) return;
  hideToTray(window);
}

void requestQuit() {
  // Must be set before WM_CLOSE is posted, or trayProc would hide the window instead of letting it
  // close.
  state().quitting.store(true);
  removeTray();
  HWND window = mainWindow();
  if (window) shell().PostMessageW(window, WM_CLOSE, 0, 0);
}

void notifyMinimized() {
  // Tested before balloonShown is touched, so a hide without an icon does not use up the single
  // balloon.
  if (!state().trayAdded.load()) return;
  if (state().balloonShown.exchange(true)) return;
  notifyIconData d = balloonRecord(mainWindow(), kBalloonTitle, kBalloonText);
  // This balloon takes the place of an offer's, so a later click must not open the file view.
  state().offerBalloon.store(false);
  shell().Shell_NotifyIconW(kNimModify, &d);
}

bool notifyOffer(std::string_view title, std::string_view text) {
  if (!state().trayAdded.load()) return false;
  HWND window = mainWindow();
  if (!window || shell().IsWindowVisible(window)) return false;
  notifyIconData d = balloonRecord(window, title, text);
  // Set first: the click may come back on the window's thread before the call returns.
  state().offerBalloon.store(true);
  if (shell().Shell_NotifyIconW(kNimModify, &d)) return true;
  // No balloon appeared, so the flag is withdrawn and a stray click finds nothing to open.
  state().offerBalloon.store(false);
  return false;
}

void setOpenFilesView(std::function<void()> open) {
  std::lock_guard lock(state().mu);
  state().openFilesView = std::move(open);
}

void removeTray() {
  HWND window = mainWindow();
  if (!window) return;
  // Only the caller that clears the flag deletes the icon, so two quick quits delete it once.
  if (!state().trayAdded.exchange(false)) return;
  notifyIconData d = emptyRecord();
  d.HWnd = window;
  d.UID = kTrayId;
  shell().Shell_NotifyIconW(kNimDelete, &d);
}

void putUTF16(std::span<wchar_t> field, std::string_view text) {
  if (field.empty() || text.find('\0') != std::string_view::npos) return;
  const std::wstring wide = widen(text);
  // One unit is kept for the terminator; the check for an empty field above keeps the subtraction
  // from wrapping. A field of 8 takes at most 7 units.
  std::size_t n = std::min(wide.size(), field.size() - 1);
  // Cutting after a high surrogate would leave half a character; cut before it instead.
  if (n < wide.size() && n > 0 && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  std::copy_n(wide.begin(), n, field.begin());
  field[n] = L'\0';
}

void joinTrayTasks() {
  std::vector<MenuTask> tasks;
  {
    std::lock_guard lock(state().mu);
    // Swapped out under the lock but joined outside it, so a slow connect does not block others
    // who need the mutex.
    tasks.swap(state().tasks);
  }
  tasks.clear();  // joins
}

void resetTrayForTest() {
  // Comes first, so no menu task is still running while the state is cleared.
  joinTrayTasks();
  setApp(nullptr);
  TrayState& s = state();
  s.calls.store(nullptr);
  s.window.store(nullptr);
  s.previous.store(nullptr);
  s.icon.store(nullptr);
  s.trayAdded.store(false);
  s.quitting.store(false);
  s.balloonShown.store(false);
  s.offerBalloon.store(false);
  setOpenFilesView({});
}

}  // namespace korvane::gui
