/*
 * Answers shell calls with canned values so tests need no real window, menu or icon. Each override
 * first writes one line of text through record(), then returns a public setting or a fixed
 * constant. Notification records are also copied whole into a second list. The mutex guards both
 * lists and the find counter, but not the settings, so a test must set those before other threads
 * make calls.
 */
#include "cmd/korvane-gui/testing_shell.h"

#include <cstdio>

#include "platform/windows/win_util.h"

namespace korvane::gui::testing {

// The # flag puts 0x only before nonzero values, so a null handle prints as "0".
std::string hex(const void* handle) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
  return buf;
}

// Null becomes "(none)", which keeps a missing text distinct from an empty one in the recorded
// line.
std::string utf8(const wchar_t* text) {
  return text ? platform::windows_detail::narrow(text) : std::string("(none)");
}

void RecordingShell::record(std::string line) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(line));
}

std::vector<std::string> RecordingShell::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Settings and finds_ survive this, so misses that FindWindowW has already counted stay counted.
void RecordingShell::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
  notes_.clear();
}

std::vector<std::pair<DWORD, notifyIconData>> RecordingShell::notifications() const {
  std::lock_guard lock(mu_);
  return notes_;
}

LONG_PTR RecordingShell::SetWindowLongPtrW(HWND window, int index, LONG_PTR) {
  record("SetWindowLongPtrW " + hex(window) + " " + std::to_string(index));
  return reinterpret_cast<LONG_PTR>(previousProc);
}

LRESULT RecordingShell::CallWindowProcW(WNDPROC previous, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  record("CallWindowProcW " + hex(reinterpret_cast<void*>(previous)) + " " + hex(window) + " " +
         std::to_string(message) + " " + std::to_string(wParam) + " " + std::to_string(lParam));
  return previousResult;
}

BOOL RecordingShell::ShowWindow(HWND window, int command) {
  record("ShowWindow " + hex(window) + " " + std::to_string(command));
  return TRUE;
}

BOOL RecordingShell::SetForegroundWindow(HWND window) {
  record("SetForegroundWindow " + hex(window));
  return TRUE;
}

HMENU RecordingShell::CreatePopupMenu() {
  record("CreatePopupMenu");
  // A made-up handle that is only printed, so later lines about this menu contain "0x4d".
  return menuFails ? nullptr : reinterpret_cast<HMENU>(0x4d);
}

BOOL RecordingShell::DestroyMenu(HMENU menu) {
  record("DestroyMenu " + hex(menu));
  return TRUE;
}

BOOL RecordingShell::AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, const wchar_t* text) {
  record("AppendMenuW " + hex(menu) + " " + std::to_string(flags) + " " + std::to_string(id) + " " + utf8(text));
  return TRUE;
}

BOOL RecordingShell::TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect) {
  record("TrackPopupMenu " + hex(menu) + " " + std::to_string(flags) + " " + std::to_string(x) + " " +
         std::to_string(y) + " " + std::to_string(reserved) + " " + hex(owner) + " " + hex(rect));
  return TRUE;
}

BOOL RecordingShell::GetCursorPos(point* where) {
  record("GetCursorPos");
  where->X = 640;
  where->Y = 480;
  return TRUE;
}

BOOL RecordingShell::PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  record("PostMessageW " + hex(window) + " " + std::to_string(message) + " " + std::to_string(wParam) + " " +
         std::to_string(lParam));
  return TRUE;
}

DWORD RecordingShell::GetWindowThreadProcessId(HWND window, DWORD* processId) {
  record("GetWindowThreadProcessId " + hex(window));
  if (processId) *processId = windowProcess;
  // A zero windowProcess plays a failed lookup, for which Windows also answers thread id 0.
  return windowProcess ? 1 : 0;
}

HANDLE RecordingShell::LoadImageW(HINSTANCE module, const wchar_t* name, UINT type, int cx, int cy, UINT flags) {
  // The name is printed as a number because a resource id travels as a pointer with a small value;
  // reading id 1 as text would access address 1.
  record("LoadImageW " + hex(module) + " " + std::to_string(reinterpret_cast<std::uintptr_t>(name)) + " " +
         std::to_string(type) + " " + std::to_string(cx) + " " + std::to_string(cy) + " " + std::to_string(flags));
  return iconFails ? nullptr : reinterpret_cast<HANDLE>(0x1c0);
}

HWND RecordingShell::FindWindowW(const wchar_t* className, const wchar_t* title) {
  record("FindWindowW " + utf8(className) + " " + utf8(title));
  // Must come after record(), which takes the same non-recursive mutex.
  std::lock_guard lock(mu_);
  // With findMissesBeforeHit at 2, the calls that see finds_ at 0 and 1 miss, and the third gets
  // foundWindow.
  if (finds_++ < findMissesBeforeHit) return nullptr;
  return foundWindow;
}

int RecordingShell::MessageBoxW(HWND owner, const wchar_t* text, const wchar_t* title, UINT type) {
  record("MessageBoxW " + hex(owner) + " " + utf8(text) + " | " + utf8(title) + " " + std::to_string(type));
  return IDOK;
}

BOOL RecordingShell::IsWindowVisible(HWND window) {
  record("IsWindowVisible " + hex(window));
  return windowVisible ? TRUE : FALSE;
}

BOOL RecordingShell::Shell_NotifyIconW(DWORD message, notifyIconData* data) {
  record("Shell_NotifyIconW " + std::to_string(message));
  std::lock_guard lock(mu_);
  // Stored by value, since the caller's record may be a local variable. A call that is then
  // refused through notifyFails is stored too.
  notes_.emplace_back(message, *data);
  return notifyFails ? FALSE : TRUE;
}

BOOL RecordingShell::GetModuleHandleExW(DWORD flags, const wchar_t* name, HMODULE* module) {
  record("GetModuleHandleExW " + std::to_string(flags) + " " + utf8(name));
  *module = reinterpret_cast<HMODULE>(0x400000);
  return TRUE;
}

}  // namespace korvane::gui::testing
