#include "cmd/korvane-gui/shell_calls.h"

#include <mutex>

namespace korvane::gui {
namespace {

// Each function is looked up by name in a library of the system folder the first time it is
// needed; a missing library or function makes the call fail the way the real one reports it.
class SystemShellCalls final : public ShellCalls {
 public:
  LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) override {
    return call<LONG_PTR>(user32, "SetWindowLongPtrW", 0, window, index, value);
  }
  LRESULT CallWindowProcW(WNDPROC previous, HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
    return call<LRESULT>(user32, "CallWindowProcW", 0, previous, window, message, wParam, lParam);
  }
  BOOL ShowWindow(HWND window, int command) override {
    return call<BOOL>(user32, "ShowWindow", FALSE, window, command);
  }
  BOOL SetForegroundWindow(HWND window) override {
    return call<BOOL>(user32, "SetForegroundWindow", FALSE, window);
  }
  HMENU CreatePopupMenu() override { return call<HMENU>(user32, "CreatePopupMenu", nullptr); }
  BOOL DestroyMenu(HMENU menu) override { return call<BOOL>(user32, "DestroyMenu", FALSE, menu); }
  BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, const wchar_t* text) override {
    return call<BOOL>(user32, "AppendMenuW", FALSE, menu, flags, id, text);
  }
  BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect) override {
    return call<BOOL>(user32, "TrackPopupMenu", FALSE, menu, flags, x, y, reserved, owner, rect);
  }
  BOOL GetCursorPos(point* where) override { return call<BOOL>(user32, "GetCursorPos", FALSE, where); }
  BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
    return call<BOOL>(user32, "PostMessageW", FALSE, window, message, wParam, lParam);
  }
  DWORD GetWindowThreadProcessId(HWND window, DWORD* processId) override {
    return call<DWORD>(user32, "GetWindowThreadProcessId", 0, window, processId);
  }
  HANDLE LoadImageW(HINSTANCE module, const wchar_t* name, UINT type, int cx, int cy, UINT flags) override {
    return call<HANDLE>(user32, "LoadImageW", nullptr, module, name, type, cx, cy, flags);
  }
  HWND FindWindowW(const wchar_t* className, const wchar_t* title) override {
    return call<HWND>(user32, "FindWindowW", nullptr, className, title);
  }
  int MessageBoxW(HWND owner, const wchar_t* text, const wchar_t* title, UINT type) override {
    return call<int>(user32, "MessageBoxW", 0, owner, text, title, type);
  }
  BOOL IsWindowVisible(HWND window) override { return call<BOOL>(user32, "IsWindowVisible", FALSE, window); }
  BOOL Shell_NotifyIconW(DWORD message, notifyIconData* data) override {
    return call<BOOL>(shell32, "Shell_NotifyIconW", FALSE, message, data);
  }
  BOOL GetModuleHandleExW(DWORD flags, const wchar_t* name, HMODULE* module) override {
    return call<BOOL>(kernel32, "GetModuleHandleExW", FALSE, flags, name, module);
  }

 private:
  struct Library {
    const wchar_t* name;
    std::once_flag once;
    HMODULE module = nullptr;
  };

  static FARPROC find(Library& lib, const char* function) {
    // The flag limits the search to the system folder, so a library of the same name beside the
    // program is not picked up. A failed load also completes the once flag: module stays null and
    // later calls fail without trying again.
    std::call_once(lib.once, [&] { lib.module = ::LoadLibraryExW(lib.name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); });
    return lib.module ? ::GetProcAddress(lib.module, function) : nullptr;
  }

  // Looks the function up on every call (GetProcAddress is cheap next to a window message);
  // the library itself is loaded once and never freed.
  template <typename R, typename... Args>
  static R call(Library& lib, const char* function, R failed, Args... args) {
    FARPROC p = find(lib, function);
    if (!p) return failed;
    using Fn = R(WINAPI*)(Args...);
    // The pointer type is built from the deduced argument types, and the compiler cannot check it
    // against the name. Each argument must therefore already have the exact type and width the
    // Windows function takes.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(p))(args...);
  }

  // A once_flag can be neither copied nor moved, so the entries are built in place.
  Library user32{L"user32.dll", {}, nullptr};
  Library shell32{L"shell32.dll", {}, nullptr};
  Library kernel32{L"kernel32.dll", {}, nullptr};
};

}  // namespace

ShellCalls& systemShellCalls() {
  // Built on the first call; the language makes that safe when several threads make it at once.
  static SystemShellCalls calls;
  return calls;
}

}  // namespace korvane::gui
