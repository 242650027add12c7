// The few user32/shell32/kernel32 calls of the desktop shell, behind one interface so that the
// tray and start-up logic can be driven by a recording fake in tests. The system
// implementation loads each function by name from the system folder on first use.
// Thread-safe: the system implementation resolves its functions once, under a lock.
#pragma once

#include "platform/windows/win_util.h"  // <windows.h>, lean

#include <cstdint>

namespace korvane::gui {

// Mirrors NOTIFYICONDATAW of the 64-bit Windows ABI, field by field.
struct notifyIconData {
  std::uint32_t CbSize;
  HWND HWnd;
  std::uint32_t UID;
  std::uint32_t UFlags;
  std::uint32_t UCallbackMessage;
  HICON HIcon;
  wchar_t SzTip[128];
  std::uint32_t DwState;
  std::uint32_t DwStateMask;
  wchar_t SzInfo[256];
  std::uint32_t UTimeoutVersion;
  wchar_t SzInfoTitle[64];
  std::uint32_t DwInfoFlags;
  GUID GuidItem;
  HICON HBalloonIcon;
};
static_assert(sizeof(notifyIconData) == 976, "the shell checks the record's size");

// Mirrors POINT.
struct point {
  std::int32_t X;
  std::int32_t Y;
};

class ShellCalls {
 public:
  virtual ~ShellCalls() = default;

  // user32
  virtual LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) = 0;
  virtual LRESULT CallWindowProcW(WNDPROC previous, HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
  virtual BOOL ShowWindow(HWND window, int command) = 0;
  virtual BOOL SetForegroundWindow(HWND window) = 0;
  virtual HMENU CreatePopupMenu() = 0;
  virtual BOOL DestroyMenu(HMENU menu) = 0;
  virtual BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, const wchar_t* text) = 0;
  virtual BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect) = 0;
  virtual BOOL GetCursorPos(point* where) = 0;
  virtual BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
  virtual DWORD GetWindowThreadProcessId(HWND window, DWORD* processId) = 0;
  virtual HANDLE LoadImageW(HINSTANCE module, const wchar_t* name, UINT type, int cx, int cy, UINT flags) = 0;
  virtual HWND FindWindowW(const wchar_t* className, const wchar_t* title) = 0;
  virtual int MessageBoxW(HWND owner, const wchar_t* text, const wchar_t* title, UINT type) = 0;
  virtual BOOL IsWindowVisible(HWND window) = 0;
  // shell32
  virtual BOOL Shell_NotifyIconW(DWORD message, notifyIconData* data) = 0;
  // kernel32
  virtual BOOL GetModuleHandleExW(DWORD flags, const wchar_t* name, HMODULE* module) = 0;
};

// The real calls; one instance for the process.
ShellCalls& systemShellCalls();

}  // namespace korvane::gui
