// A recording stand-in for the shell calls: each call is written down as one line of text
// (with the UTF-16 texts it was given) and answers what the test set up.
// Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "cmd/korvane-gui/shell_calls.h"

namespace korvane::gui::testing {

class RecordingShell final : public ShellCalls {
 public:
  LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) override;
  LRESULT CallWindowProcW(WNDPROC previous, HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
  BOOL ShowWindow(HWND window, int command) override;
  BOOL SetForegroundWindow(HWND window) override;
  HMENU CreatePopupMenu() override;
  BOOL DestroyMenu(HMENU menu) override;
  BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, const wchar_t* text) override;
  BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect) override;
  BOOL GetCursorPos(point* where) override;
  BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
  DWORD GetWindowThreadProcessId(HWND window, DWORD* processId) override;
  HANDLE LoadImageW(HINSTANCE module, const wchar_t* name, UINT type, int cx, int cy, UINT flags) override;
  HWND FindWindowW(const wchar_t* className, const wchar_t* title) override;
  int MessageBoxW(HWND owner, const wchar_t* text, const wchar_t* title, UINT type) override;
  BOOL IsWindowVisible(HWND window) override;
  BOOL Shell_NotifyIconW(DWORD message, notifyIconData* data) override;
  BOOL GetModuleHandleExW(DWORD flags, const wchar_t* name, HMODULE* module) override;

  // What later calls answer.
  bool menuFails = false;
  bool notifyFails = false;
  bool iconFails = false;
  bool windowVisible = true;       // IsWindowVisible's answer
  HWND foundWindow = nullptr;      // FindWindowW's answer
  int findMissesBeforeHit = 0;     // FindWindowW answers nothing this many times first
  WNDPROC previousProc = nullptr;  // SetWindowLongPtrW's answer
  LRESULT previousResult = 77;     // CallWindowProcW's answer
  DWORD windowProcess = 0;         // GetWindowThreadProcessId's process

  // Every call so far, one line each, e.g. "ShowWindow 0x10 0".
  std::vector<std::string> calls() const;
  void clear();
  // The records Shell_NotifyIconW received, as copies.
  std::vector<std::pair<DWORD, notifyIconData>> notifications() const;

 private:
  void record(std::string line);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::pair<DWORD, notifyIconData>> notes_;
  int finds_ = 0;
};

// "0x1a2b" for a handle, as the recorder prints it.
std::string hex(const void* handle);
std::string utf8(const wchar_t* text);

}  // namespace korvane::gui::testing
