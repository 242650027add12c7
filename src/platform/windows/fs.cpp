#include "platform/fs.h"

#include "platform/windows/win_util.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "base/encoding.h"
#include "platform/system.h"
#include "platform/windows/fs_acl.h"

namespace korvane::platform {

using windows_detail::Handle;
using windows_detail::narrow;
using windows_detail::widen;
using windows_detail::winError;

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

// Length of the volume part: "C:", "\\server\share", "\\?\C:" style prefixes.
std::size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  // UNC: two separators, a server, a separator and a share.
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.') {
    std::size_t i = 3;
    while (i < p.size() && !isSep(p[i])) ++i;
    if (i >= p.size()) return 0;
    ++i;
    if (i >= p.size() || isSep(p[i])) return 0;
    while (i < p.size() && !isSep(p[i])) ++i;
    return i;
  }
  // Device and long-path prefixes ("\\.\", "\\?\") keep their first component.
  if (p.size() >= 4 && isSep(p[0]) && isSep(p[1]) && (p[2] == '.' || p[2] == '?') && isSep(p[3])) {
    std::size_t i = 4;
    while (i < p.size() && !isSep(p[i])) ++i;
    return i;
  }
  return 0;
}

std::wstring wpath(const std::string& path) { return widen(path); }

Status writeAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return err(winError("write", path, ::GetLastError()));
    }
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace

std::string cleanPath(std::string_view p) {
  // The same lexical rules as on Linux, with '\' as the separator, '/' accepted, and the
  // volume ("C:", "\\server\share") kept in front.
  const std::size_t vol = volumeLength(p);
  std::string volume(p.substr(0, vol));
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  p.remove_prefix(vol);
  if (p.empty()) {
    if (vol > 2 && volume.size() > 2) return volume;  // a UNC share
    return volume.empty() ? "." : volume + ".";
  }
  const bool rooted = isSep(p[0]);
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // out[0, dotdot) can no longer be backtracked over by "..".
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('\\');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (isSep(p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || isSep(p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && r + 1 < n && p[r + 1] == '.' && (r + 2 == n || isSep(p[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '\\') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('\\');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('\\');
      for (; r < n && !isSep(p[r]); ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) out = ".";
  return volume + out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string both(a);
  // "C:" joined with "x" must stay relative to the drive's current folder: "C:x".
  if (!(a.size() == 2 && a[1] == ':' && volumeLength(a) == 2)) both.push_back('\\');
  both.append(b);
  return cleanPath(both);
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  p.remove_prefix(volumeLength(p));
  while (!p.empty() && isSep(p.back())) p.remove_suffix(1);
  if (p.empty()) return "\\";
  const auto slash = p.find_last_of("\\/");
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string dirName(std::string_view p) {
  const std::size_t vol = volumeLength(p);
  std::string_view rest = p.substr(vol);
  const auto slash = rest.find_last_of("\\/");
  if (slash == std::string_view::npos) return vol == 0 ? "." : cleanPath(p.substr(0, vol));
  return cleanPath(p.substr(0, vol + slash + 1));
}

Result<std::string> readFile(const std::string& path) {
  Handle h(::CreateFileW(wpath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return err(winError("open", path, ::GetLastError()));
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) {
    out.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  std::array<char, 64 * 1024> buf;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return err(winError("read", path, ::GetLastError()));
    }
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

Status writeFile(const std::string& path, std::string_view data, int mode) {
  auto sd = windows_detail::securityForMode(mode, false);
  if (!sd) return err(wrap(sd.error(), "open " + path + ": "));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->descriptor(), FALSE};
  // OPEN_ALWAYS, not CREATE_ALWAYS: the access rights are fixed before the content changes, so
  // a file whose rights cannot be set keeps what it had.
  Handle h(::CreateFileW(wpath(path).c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL,
                         FILE_SHARE_READ, &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return err(winError("open", path, ::GetLastError()));
  // The creation's attributes do not apply to a file that already existed.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    if (auto st = sd->applyTo(h.get(), path); !st) return st;
  }
  if (!::SetEndOfFile(h.get())) return err(winError("truncate", path, ::GetLastError()));
  if (auto st = writeAll(h.get(), data, path); !st) return st;
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, int mode) {
  auto sd = windows_detail::securityForMode(mode, false);
  if (!sd) return err(wrap(sd.error(), "open " + path + ": "));
  const std::string dir = dirName(path);
  std::array<std::uint8_t, 8> rnd{};
  if (auto st = randomBytes(rnd); !st) return st;
  const std::string tmp = joinPath(dir, "." + baseName(path) + ".tmp-" + hexEncode(rnd));
  const std::wstring wtmp = wpath(tmp);

  SECURITY_ATTRIBUTES sa{sizeof sa, sd->descriptor(), FALSE};
  // CREATE_NEW: never write through a file someone else placed under the temporary name.
  Handle h(::CreateFileW(wtmp.c_str(), GENERIC_WRITE | DELETE, 0, &sa, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return err(winError("open", tmp, ::GetLastError()));

  auto fail = [&](Error e) -> Status {
    h.reset();
    ::DeleteFileW(wtmp.c_str());
    return err(std::move(e));
  };
  if (auto st = writeAll(h.get(), data, tmp); !st) return fail(st.error());
  // The content must be on disk before the rename makes it visible, or a crash could leave an
  // empty or partial file under the real name.
  if (!::FlushFileBuffers(h.get())) return fail(winError("sync", tmp, ::GetLastError()));
  h.reset();
  if (!::MoveFileExW(wtmp.c_str(), wpath(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(winError("rename", path, ::GetLastError()));
  }
  return {};
}

Status makeDirs(const std::string& path, int mode) {
  const std::string clean = cleanPath(path);
  const DWORD attrs = ::GetFileAttributesW(wpath(clean).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return err(winError("mkdir", path, ERROR_DIRECTORY));
  }
  const std::string parent = dirName(clean);
  if (parent != clean) {
    if (auto s = makeDirs(parent, mode); !s) return s;
  }
  auto sd = windows_detail::securityForMode(mode, true);
  if (!sd) return err(wrap(sd.error(), "mkdir " + path + ": "));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->descriptor(), FALSE};
  if (!::CreateDirectoryW(wpath(clean).c_str(), &sa)) {
    // Another thread or process may have made it in the meantime.
    const DWORD e = ::GetLastError();
    if (e == ERROR_ALREADY_EXISTS && isDirectory(clean)) return {};
    return err(winError("mkdir", path, e));
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (!::DeleteFileW(wpath(path).c_str())) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return err(winError("remove", path, e));
  }
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(wpath(from).c_str(), wpath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return err(winError("rename", from + " " + to, ::GetLastError()));
  }
  return {};
}

bool fileExists(const std::string& path) {
  return ::GetFileAttributesW(wpath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isDirectory(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(wpath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<std::vector<std::string>> listDir(const std::string& path) {
  if (!isDirectory(path)) {
    const DWORD attrs = ::GetFileAttributesW(wpath(path).c_str());
    return err(winError("open", path, attrs == INVALID_FILE_ATTRIBUTES ? ERROR_PATH_NOT_FOUND
                                                                        : ERROR_DIRECTORY));
  }
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = wpath(joinPath(path, "*"));
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                nullptr, 0);
  std::vector<std::string> names;
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return names;  // an empty folder of a root drive
    return err(winError("open", path, e));
  }
  for (;;) {
    const std::wstring_view name(found.cFileName);
    if (name != L"." && name != L"..") names.push_back(narrow(name));
    if (!::FindNextFileW(h, &found)) {
      const DWORD e = ::GetLastError();
      ::FindClose(h);
      if (e != ERROR_NO_MORE_FILES) return err(winError("readdir", path, e));
      break;
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace korvane::platform
