#include "platform/tool.h"

#include "platform/windows/win_util.h"

#include "platform/windows/code_page.h"

#include "base/text.h"

namespace korvane::platform {

std::string systemToolPath(std::string_view name) {
  wchar_t buf[MAX_PATH + 1] = {};
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  // Without the system folder the bare name is all there is; CreateProcessW then searches.
  if (n == 0 || n > MAX_PATH) return std::string(name);
  const std::string system = windows_detail::narrow(std::wstring_view(buf, n));
  const std::string file = std::string(name) + ".exe";
  // PowerShell is the one system tool in a folder of its own under the system folder.
  for (const std::string& dir : {system, system + "\\WindowsPowerShell\\v1.0"}) {
    const std::string candidate = dir + "\\" + file;
    const DWORD attrs = ::GetFileAttributesW(windows_detail::widen(candidate).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
  }
  return system + "\\" + file;
}

namespace windows_detail {

std::string codePageToUtf8(std::string_view bytes, unsigned codePage) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  const int wide = ::MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
  // Bytes the system cannot convert come back unchanged rather than lost.
  if (wide <= 0) return std::string(bytes);
  std::wstring w(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(codePage, 0, bytes.data(), size, w.data(), wide);
  return narrow(w);
}

}  // namespace windows_detail

std::string toolOutputText(std::string output) {
  // Must come first: read as OEM text, the two UTF-8 bytes of "é" would become two wrong
  // characters.
  if (isValidUtf8(output)) return output;
  return windows_detail::codePageToUtf8(output, ::GetOEMCP());
}

}  // namespace korvane::platform
