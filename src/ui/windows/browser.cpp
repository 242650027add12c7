/*
 * Opens an address through the Windows shell, which picks the program registered for it.
 */
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "ui/handler.h"

namespace korvane::ui {

Status openBrowser(const std::string& address) {
  // UTF-8 text never needs more UTF-16 units than it has bytes, so this size is enough.
  std::wstring wide(static_cast<std::size_t>(address.size()), L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, address.data(), static_cast<int>(address.size()), wide.data(),
                                    static_cast<int>(wide.size()));
  if (n <= 0 && !address.empty()) return err("open browser: the address is not valid UTF-8");
  wide.resize(static_cast<std::size_t>(n));
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW signals success by a value above 32, not by zero.
  if (result > 32) return {};
  DWORD code = GetLastError();
  if (code == 0) code = ERROR_FILE_NOT_FOUND;
  return err("open browser: system error " + std::to_string(code), static_cast<int>(code));
}

}  // namespace korvane::ui
