/*
 * Reads, writes, lists, moves and removes files and folders through the wide Win32 calls, and
 * works out how much of a path is its volume. Paths are widened just before a call, and failures
 * come back with the path and the system's error code. Functions that create something first turn
 * the mode into a security descriptor, so that a private file or folder has its restricted rights
 * from its creation on. writeFile changes a file in place, while writeFileAtomic fills a temporary
 * file and renames it over the target.
 */
#include "platform/fs.h"

#include "platform/windows/win_util.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "platform/path_rules.h"
#include "platform/windows/fs_acl.h"

namespace korvane::platform {

using path_detail::isSeparator;
using windows_detail::Handle;
using windows_detail::narrow;
using windows_detail::widen;
using windows_detail::winError;

// '\' is written, '/' is accepted as well.
const char path_detail::kSeparator = '\\';

// Length of the volume part: "C:", "\\server\share", "\\?\C:" style prefixes.
std::size_t path_detail::volumeLength(std::string_view p) {
  // A drive letter counts even without a separator after it, so "C:x" gives 2 just as "C:\x" does.
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  // UNC: two separators, a server, a separator and a share.
  if (p.size() >= 5 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2]) && p[2] != '.') {
    // Index 2 is already known to be part of the server name. For "\\srv\sh\x" the first loop
    // stops at 5, the share starts at 6 and the result is 8, without the separator after the
    // share.
    std::size_t i = 3;
    while (i < p.size() && !isSeparator(p[i])) ++i;
    // A server without a share, or with an empty one, is no volume, so "\\srv" and "\\srv\" both
    // give 0.
    if (i >= p.size()) return 0;
    ++i;
    if (i >= p.size() || isSeparator(p[i])) return 0;
    while (i < p.size() && !isSeparator(p[i])) ++i;
    return i;
  }
  // Device and long-path prefixes ("\\.\", "\\?\") keep their first component.
  if (p.size() >= 4 && isSeparator(p[0]) && isSeparator(p[1]) && (p[2] == '.' || p[2] == '?') &&
      isSeparator(p[3])) {
    std::size_t i = 4;
    while (i < p.size() && !isSeparator(p[i])) ++i;
    return i;
  }
  return 0;
}

namespace {

std::wstring wpath(const std::string& path) { return widen(path); }

// Returns only when everything is written or a call has failed; what was written before a failure
// stays in the file.
Status writeAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB; 2.5 GiB
    // needs at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return err(winError("write", path, ::GetLastError()));
    }
    // Advances by what was really written, so a short write continues where it stopped.
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace

// Fails instead of cutting the content short when the file holds more than maxSize bytes; exactly
// maxSize is still accepted.
Result<std::string> readFile(const std::string& path, std::size_t maxSize) {
  Handle h(::CreateFileW(wpath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return err(winError("open", path, ::GetLastError()));
  // Pipes and devices could block or never end.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return err(Error("read " + path + ": not a regular file", ERROR_BAD_FILE_TYPE));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) return err(winError("stat", path, ::GetLastError()));
  // Checked before reserve, so a huge file is refused without asking for its size in memory.
  if (static_cast<unsigned long long>(size.QuadPart) > maxSize) {
    return err(Error("read " + path + ": file too large", ERROR_FILE_TOO_LARGE));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(size.QuadPart));
  std::array<char, 64 * 1024> buf;
  // The loop ends at a read of 0 bytes and not at the size found above, so a file that grows or
  // shrinks meanwhile is read to its actual end. out never exceeds maxSize, which keeps the
  // subtraction in the check below from wrapping.
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return err(winError("read", path, ::GetLastError()));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (n > maxSize - out.size()) return err(Error("read " + path + ": file too large", ERROR_FILE_TOO_LARGE));
    out.append(buf.data(), n);
  }
  return out;
}

// Writes in place: others may read during the write and can see an empty or partial file, and a
// failure after the truncation loses the old content. Use writeFileAtomic where that matters.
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
  // A newly opened handle stands at offset 0, so this cuts the file to nothing. Without it,
  // writing 3 bytes over a 10-byte file would leave 7 old ones behind.
  if (!::SetEndOfFile(h.get())) return err(winError("truncate", path, ::GetLastError()));
  if (auto st = writeAll(h.get(), data, path); !st) return st;
  return {};
}

// The target is untouched until the final rename. The result has the rights given to the temporary
// file by mode, not those of the file it replaces.
Status writeFileAtomic(const std::string& path, std::string_view data, int mode) {
  auto sd = windows_detail::securityForMode(mode, false);
  if (!sd) return err(wrap(sd.error(), "open " + path + ": "));
  auto tmpPath = path_detail::tempPathBeside(path);
  if (!tmpPath) return err(tmpPath.error());
  const std::string& tmp = *tmpPath;
  const std::wstring wtmp = wpath(tmp);

  SECURITY_ATTRIBUTES sa{sizeof sa, sd->descriptor(), FALSE};
  // CREATE_NEW: never write through a file someone else placed under the temporary name.
  Handle h(::CreateFileW(wtmp.c_str(), GENERIC_WRITE | DELETE, 0, &sa, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return err(winError("open", tmp, ::GetLastError()));

  auto fail = [&](Error e) -> Status {
    // The handle shares nothing, so the temporary file cannot be deleted while it is open.
    h.reset();
    ::DeleteFileW(wtmp.c_str());
    return err(std::move(e));
  };
  if (auto st = writeAll(h.get(), data, tmp); !st) return fail(st.error());
  // The content must be on disk before the rename makes it visible, or a crash could leave an
  // empty or partial file under the real name.
  if (!::FlushFileBuffers(h.get())) return fail(winError("sync", tmp, ::GetLastError()));
  // Closed before the move for the same reason: an open handle without delete sharing would make
  // the rename fail.
  h.reset();
  if (!::MoveFileExW(wtmp.c_str(), wpath(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(winError("rename", path, ::GetLastError()));
  }
  return {};
}

// Works upwards until a folder exists, then creates the missing ones on the way back. With only
// "C:\a" present, "C:\a\b\c" makes b and then c, both with mode; the rights of folders already
// there stay as they are.
Status makeDirs(const std::string& path, int mode) {
  const std::string clean = cleanPath(path);
  const DWORD attrs = ::GetFileAttributesW(wpath(clean).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return err(winError("mkdir", path, ERROR_DIRECTORY));
  }
  const std::string parent = dirName(clean);
  // A root is its own parent. Without this test a missing drive would recurse forever; with it,
  // CreateDirectoryW is tried and reports the error.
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

// A file or folder path that is already missing counts as success, so calling this twice does no
// harm.
Status removeFile(const std::string& path) {
  if (!::DeleteFileW(wpath(path).c_str())) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return err(winError("remove", path, e));
  }
  return {};
}

// Replaces an existing target file, unlike renameNoReplace, and does not wait for the move to
// reach the disk.
Status renameFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(wpath(from).c_str(), wpath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return err(winError("rename", from + " " + to, ::GetLastError()));
  }
  return {};
}

// True for folders as well. A path whose attributes cannot be read, for instance for lack of
// rights, counts as missing.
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
    // The attributes are asked for again to tell a missing path from one that is a file.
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
  // FindFirstFileExW has already filled in the first entry, so each round uses the current one
  // before fetching the next.
  for (;;) {
    const std::wstring_view name(found.cFileName);
    if (name != L"." && name != L"..") names.push_back(narrow(name));
    if (!::FindNextFileW(h, &found)) {
      // Saved before FindClose, which may overwrite it. Running out of entries is the normal end;
      // another code discards the partial list.
      const DWORD e = ::GetLastError();
      ::FindClose(h);
      if (e != ERROR_NO_MORE_FILES) return err(winError("readdir", path, e));
      break;
    }
  }
  // The order of the search depends on the file system. Sorting by bytes makes it the same
  // everywhere, with "B" before "a".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace korvane::platform
