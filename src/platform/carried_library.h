// Libraries a Windows program loads from files it does not control the folder of (wintun.dll,
// WebView2Loader.dll): checked by their SHA-256 digest on the open file and loaded from that
// same file. The file and every folder above it stay open while the library loads, so nothing
// can write, rename or replace them, or turn a folder into a junction, between the check and
// the load. Windows only (platform/windows). Thread-safe as far as the file system goes;
// callers make sure two of them never write the same copy at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::platform {

struct CarriedLibrary {
  std::string fileName;                 // the name of the copy on disk, e.g. "wintun.dll"
  std::span<const std::uint8_t> bytes;  // what a usable copy must hold
  std::vector<std::string> folders;     // where a copy may live, tried in order
};

// A library file opened for loading: its content's digest is known and it is held open, with
// the folders above it, so that it is the file a load by path() reaches until this is
// destroyed.
class CheckedLibrary {
 public:
  CheckedLibrary(std::string path, std::string sha256, std::vector<void*> held)
      : path_(std::move(path)), sha256_(std::move(sha256)), held_(std::move(held)) {}
  CheckedLibrary(CheckedLibrary&& o) noexcept
      : path_(std::move(o.path_)), sha256_(std::move(o.sha256_)), held_(std::move(o.held_)) {
    o.held_.clear();
  }
  CheckedLibrary& operator=(CheckedLibrary&&) = delete;
  CheckedLibrary(const CheckedLibrary&) = delete;
  ~CheckedLibrary();

  // The full path the system resolves the file to (no junction or link in it).
  const std::string& path() const { return path_; }
  // The SHA-256 digest of the content, in lower-case hexadecimal.
  const std::string& sha256() const { return sha256_; }

  // Loads the held file by path(), its own imports from the system folder only. Fails, naming
  // the path, when the system cannot load it or hands back a module from another file. Returns
  // the module (an HMODULE); it stays loaded after this is destroyed.
  Result<void*> load() const;

 private:
  std::string path_;
  std::string sha256_;
  std::vector<void*> held_;  // HANDLEs: the file first, then its folders
};

// Opens the library at `path` for loading. Refuses, with a message that names the path, a file
// or folder on the way that is a junction, a link or another reparse point, and a file that
// cannot be held against writing, renaming and deleting.
Result<CheckedLibrary> openLibrary(const std::string& path);

// The first folder that has or takes a copy equal to library.bytes: folders are made (0755)
// as needed, a copy with another digest is replaced (0644), a folder where neither works is
// skipped. Fails with "无法释放内置的 <fileName>。请把程序放到可写目录，或以管理员身份运行。" and
// the last folder's failure, or with "没有可写目录" when there is no folder to try.
Result<CheckedLibrary> writeCarriedLibrary(const CarriedLibrary& library);

// The SHA-256 digest of bytes, in lower-case hexadecimal (as CheckedLibrary::sha256 gives it).
std::string sha256Hex(std::span<const std::uint8_t> bytes);

// The folders a file's full path passes through, from the drive or share root down to the
// file's own folder ("C:\a\b\x.dll": "C:\", "C:\a", "C:\a\b"); empty for a path that is not a
// full path with a drive letter or a share.
std::vector<std::string> foldersAbove(std::string_view path);

// A path as GetFinalPathNameByHandle gives it ("\\?\C:\x", "\\?\UNC\server\share\x") in the
// form a program shows and loads ("C:\x", "\\server\share\x"); other paths as they are.
std::string win32Path(std::string_view finalPath);

// The folder of the running program; empty when the system does not say.
std::string programFolder();
// The per-user folder for carried libraries: "T-saly" under LOCALAPPDATA; empty when
// LOCALAPPDATA is not set.
std::string carriedLibraryFolder();

}  // namespace korvane::platform
