// Libraries a Windows program carries inside itself (wintun.dll, WebView2Loader.dll): written
// to disk where missing or different, checked by their SHA-256 digest on the opened file, and
// held open and locked so that nothing can swap them between the check and the load by full
// path. Thread-safe as far as the file system goes; callers make sure two of them never write
// the same copy at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvane::platform {

struct CarriedLibrary {
  std::string fileName;                 // the name of the copy on disk, e.g. "wintun.dll"
  std::span<const std::uint8_t> bytes;  // what a usable copy must hold
  std::vector<std::string> folders;     // where a copy may live, tried in order
};

// A copy on disk whose digest matched, held open so that it can be read and loaded but not
// written, renamed or deleted until this is destroyed.
class CheckedLibrary {
 public:
  CheckedLibrary(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {}
  CheckedLibrary(CheckedLibrary&& o) noexcept : path_(std::move(o.path_)), handle_(o.handle_) { o.handle_ = nullptr; }
  CheckedLibrary& operator=(CheckedLibrary&&) = delete;
  CheckedLibrary(const CheckedLibrary&) = delete;
  ~CheckedLibrary();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* handle_;
};

// The first folder that has or takes a copy equal to library.bytes: folders are made (0755)
// as needed, a copy with another digest is replaced (0644), a folder where neither works is
// skipped. Fails with "无法释放内置的 <fileName>。请把程序放到可写目录，或以管理员身份运行。" and
// the last folder's failure, or with "没有可写目录" when there is no folder to try.
Result<CheckedLibrary> writeCarriedLibrary(const CarriedLibrary& library);

// Loads a library by its full path, its own imports from the system folder only. Returns the
// module (an HMODULE); the error names the path.
Result<void*> loadLibraryAt(const std::string& path);

// The folder of the running program; empty when the system does not say.
std::string programFolder();
// The per-user folder for carried libraries: "T-saly" under LOCALAPPDATA; empty when
// LOCALAPPDATA is not set.
std::string carriedLibraryFolder();

}  // namespace korvane::platform
