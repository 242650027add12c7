#include "platform/system.h"

#include "platform/windows/win_util.h"

#include <bcrypt.h>
#include <shlobj.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <shared_mutex>

namespace korvane::platform {

using windows_detail::narrow;
using windows_detail::widen;
using windows_detail::winError;

namespace {

// The process environment exists twice on Windows: the system's block and the C runtime's
// copy that getenv reads (OpenSSL and other libraries). Changes go to both under this lock.
std::shared_mutex& envMutex() {
  static std::shared_mutex mu;
  return mu;
}

}  // namespace

std::optional<std::string> getEnv(const std::string& name) {
  const std::wstring wname = widen(name);
  std::shared_lock lock(envMutex());
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0) {
      // 0 is also the length of an empty value; only the error tells a missing variable apart.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

std::string envOrEmpty(const std::string& name) { return getEnv(name).value_or(""); }

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wname = widen(name);
  std::unique_lock lock(envMutex());
  if (value) {
    const std::wstring wvalue = widen(*value);
    ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
    // The C runtime cannot hold an empty value (it would remove the variable), so its copy
    // stays as it was in that case.
    if (!wvalue.empty()) ::_wputenv_s(wname.c_str(), wvalue.c_str());
  } else {
    ::SetEnvironmentVariableW(wname.c_str(), nullptr);
    ::_wputenv_s(wname.c_str(), L"");
  }
}

Result<std::string> hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return err(winError("host name", "", ::GetLastError()));
  std::wstring buf(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) {
    return err(winError("host name", "", ::GetLastError()));
  }
  buf.resize(size);
  if (buf.empty()) return err("host name: the computer has no name");
  return narrow(buf);
}

Result<std::string> homeDir() {
  if (auto profile = getEnv("USERPROFILE"); profile && !profile->empty()) return *profile;
  // A stripped environment (a service, a test harness): ask the shell for the profile folder.
  wchar_t* path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path);
  std::string out;
  if (SUCCEEDED(hr) && path != nullptr) out = narrow(path);
  if (path != nullptr) ::CoTaskMemFree(path);
  if (out.empty()) {
    return err("user home folder: %USERPROFILE% is not defined and the profile folder is unknown",
               static_cast<int>(hr));
  }
  return out;
}

Status randomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, ULONG_MAX));
    const NTSTATUS st = ::BCryptGenRandom(nullptr, out.data() + done, chunk,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      return err("random source: BCryptGenRandom failed with status " +
                     std::to_string(static_cast<unsigned long>(st)),
                 static_cast<int>(st));
    }
    done += chunk;
  }
  return {};
}

Status hardenLibrarySearch() {
  // An elevated process must not load a library planted in the current folder or on PATH.
  if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR)) {
    return err(windows_detail::winError("set library search", "", ::GetLastError()));
  }
  // Takes the current folder out of the search of LoadLibrary calls that name no flags.
  if (!::SetDllDirectoryW(L"")) return err(windows_detail::winError("set library folder", "", ::GetLastError()));
  // SearchPath too looks in the system folders before the current one.
  ::SetSearchPathMode(BASE_SEARCH_PATH_ENABLE_SAFE_SEARCHMODE | BASE_SEARCH_PATH_PERMANENT);
  return {};
}

}  // namespace korvane::platform
