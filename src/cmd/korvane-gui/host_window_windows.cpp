/*
 * Makes the native top-level window and routes its messages to the HostWindow that owns it.
 * create() registers the class, makes the window, then stores the object's pointer in the window's
 * user data, where proc() finds it on each message. The two ways to end differ: a window destroyed
 * through its messages clears hwnd_ and posts the quit that ends run(), while destroy() detaches
 * the object first and posts none.
 */
#include "cmd/korvane-gui/host.h"

#include "platform/windows/win_util.h"

namespace korvane::gui {

using platform::windows_detail::widen;

namespace {

bool registerClass(HINSTANCE instance, int icon) {
  // Evaluated once per process: later calls return the first result, and their icon is ignored.
  static const bool registered = [&] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &DefWindowProcW;  // replaced per window right after creation
    wc.hInstance = instance;
    wc.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(icon), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    wc.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(icon), IMAGE_ICON,
                                                 ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kWindowClass;
    // A class that already exists counts as success, since the window can still be created from
    // it.
    return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

}  // namespace

std::unique_ptr<HostWindow> HostWindow::create(const HostOptions& options, Events events) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  if (!registerClass(instance, options.icon)) return nullptr;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (options.center) {
    // On a 1920-pixel-wide screen a 420-pixel window starts at (1920 - 420) / 2 = 750; one wider
    // than the screen starts at 0 rather than off the left edge.
    x = std::max(0, (::GetSystemMetrics(SM_CXSCREEN) - options.width) / 2);
    y = std::max(0, (::GetSystemMetrics(SM_CYSCREEN) - options.height) / 2);
  }
  std::unique_ptr<HostWindow> self(new HostWindow());
  // Stored before the window is shown, because showing it can fire these callbacks before create()
  // returns.
  self->events_ = std::move(events);
  const std::wstring title = widen(options.title);
  HWND hwnd = ::CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, x, y, options.width,
                                options.height, nullptr, nullptr, instance, nullptr);
  if (!hwnd) return nullptr;
  self->hwnd_ = hwnd;
  ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self.get()));
  ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&HostWindow::proc));
  ::ShowWindow(hwnd, SW_SHOW);
  ::UpdateWindow(hwnd);
  ::SetFocus(hwnd);
  return self;
}

HostWindow::~HostWindow() { destroy(); }

// Only records the limits; they apply when Windows next sends WM_GETMINMAXINFO, so the current
// size stays as it is.
void HostWindow::setMinSize(int width, int height) {
  minWidth_ = width;
  minHeight_ = height;
}

void HostWindow::run() {
  MSG msg;
  // GetMessageW gives 0 for WM_QUIT and -1 on error; both end the loop.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

void HostWindow::destroy() {
  // A null handle makes repeated calls, including the destructor's, harmless. Clearing the user
  // data first makes proc() see no object during WM_DESTROY.
  if (hwnd_) {
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    if (::IsWindow(hwnd_)) ::DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }
}

LRESULT CALLBACK HostWindow::proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null once destroy() has detached the object, so each use below checks it.
  auto* self = reinterpret_cast<HostWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_GETMINMAXINFO:
      if (self && (self->minWidth_ > 0 || self->minHeight_ > 0)) {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        info->ptMinTrackSize.x = self->minWidth_;
        info->ptMinTrackSize.y = self->minHeight_;
        return 0;
      }
      break;
    case WM_SIZE:
      if (self && self->events_.onSize) self->events_.onSize();
      break;
    case WM_ACTIVATE:
      // The low word holds the activation state; the high word tells whether the window is
      // minimized.
      if (self && LOWORD(wParam) != WA_INACTIVE && self->events_.onActivate) self->events_.onActivate();
      break;
    case WM_CLOSE:
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      // Only a window destroyed while it runs ends the loop; destroy() on a failed start must
      // not leave a quit message behind for the error box that follows.
      if (self) {
        // The handle is dead from here on, so a later destroy() must not use it.
        self->hwnd_ = nullptr;
        ::PostQuitMessage(0);
      }
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace korvane::gui
