/*
 * Converts text between UTF-8 and UTF-16, words system error codes, starts Winsock and finds the
 * system folder. winError builds its message on errorReason, which fetches the system's text as
 * UTF-16 and passes it through narrow. The only state kept between calls is the flag behind
 * ensureWinsock.
 */
#include "platform/windows/win_util.h"

#include <winsock2.h>

#include <cctype>
#include <mutex>

namespace korvane::platform::windows_detail {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call only measures and the second fills. The length is passed explicitly, so n
  // counts no terminator and embedded NULs survive.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string errorReason(DWORD code) {
  wchar_t* buf = nullptr;
  // English first: technical texts are English whatever the user's language.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    // Language 0 lets the system choose, for machines without the English messages.
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                             FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string text;
  if (n != 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
  // The system allocated buf itself, so it is freed here, once narrow has copied the text.
  if (buf != nullptr) ::LocalFree(buf);
  // Turns "Access is denied.\r\n" into "Access is denied", so the reason can end a longer message.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' ||
                           text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  // Only a capital followed by a lower-case letter is lowered, so acronyms stay as they are.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error winError(std::string_view op, std::string_view subject, DWORD code) {
  std::string text(op);
  if (!subject.empty()) {
    text += ' ';
    text += subject;
  }
  text += ": ";
  text += errorReason(code);
  return Error(std::move(text), static_cast<int>(code));
}

void ensureWinsock() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until WSAStartup has returned.
  std::call_once(once, [] {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::wstring systemDirectory() {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  // On success n leaves out the terminator; for a buffer too small it is the size needed, and buf
  // then holds no path.
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(buf, n);
}

}  // namespace korvane::platform::windows_detail
