// The window that shows the panel page: what start-up asks of it. The program's host embeds
// the WebView2 browser (webview2_host); tests use the same window without a browser.
// Not thread-safe: every operation runs on the thread that created the window.
#pragma once

#include "platform/windows/win_util.h"  // <windows.h>, lean

#include <functional>
#include <memory>
#include <string>

namespace korvane::gui {

// The class the window is registered under; a second start finds the first window by it.
inline constexpr const wchar_t* kWindowClass = L"webview";

struct HostOptions {
  bool debug = false;      // developer tools and the default context menus
  std::string dataDir;     // the browser's user-data folder
  bool keepFocus = false;  // give the keyboard focus back to the page when the window is activated
  std::string title;
  int width = 0;           // outer size in pixels
  int height = 0;
  int icon = 0;            // icon resource of the program
  bool center = false;     // on the primary screen
};

class Host {
 public:
  virtual ~Host() = default;
  virtual void setMinSize(int width, int height) = 0;
  virtual HWND window() = 0;
  virtual void navigate(const std::string& url) = 0;
  // Runs the message loop until the window has been destroyed.
  virtual void run() = 0;
  // Destroys the window (when it still exists) and the browser.
  virtual void destroy() = 0;
};

// Returns no host when the window or the browser cannot be made.
using HostFactory = std::function<std::unique_ptr<Host>(const HostOptions&)>;

// A top-level window of class "webview" with the options' title, size, icon and position, whose
// procedure keeps the minimum size, destroys the window on a close request that reaches it and
// ends the message loop when it is destroyed. `onSize` and `onActivate` let a browser follow.
class HostWindow {
 public:
  struct Events {
    std::function<void()> onSize;
    std::function<void()> onActivate;
  };
  // Null when the window cannot be made.
  static std::unique_ptr<HostWindow> create(const HostOptions& options, Events events);
  ~HostWindow();
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  HWND handle() const { return hwnd_; }
  void setMinSize(int width, int height);
  void run();
  void destroy();

 private:
  HostWindow() = default;
  static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HWND hwnd_ = nullptr;
  Events events_;
  int minWidth_ = 0;
  int minHeight_ = 0;
};

// The host of the product: WebView2 through WebView2Loader.dll beside the program.
std::unique_ptr<Host> createWebView2Host(const HostOptions& options);

}  // namespace korvane::gui
