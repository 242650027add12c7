// The Wintun library (wintun.dll) the program carries: written to disk where it is missing or
// differs, checked by its SHA-256 digest on the opened file, and loaded from that same file
// while it and its folders stay held, so nothing can swap it between the check and the load.
// Windows only. Thread-safe as far as the file system goes; the tunnel driver calls it under
// its own lock, so two callers never write the same copy at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/carried_library.h"

namespace korvane::wg {

// The library this build carries, byte for byte; empty when the build was given none (then
// wintun.dll is loaded from the program's folder or the system folder, unchecked, as Windows
// itself would trust a library there).
std::span<const std::uint8_t> carriedWintun();

struct WintunSource {
  std::span<const std::uint8_t> library;  // what a usable copy must hold
  std::vector<std::string> folders;        // where a copy may live, tried in order
  // Called between the digest check and the load with the copy's path (for tests).
  std::function<void(const std::string& path)> beforeLoad;
};

// The carried library; the folder of the running program, then "T-saly" under LOCALAPPDATA.
WintunSource defaultWintunSource();

// A copy on disk whose digest matched, held open until destroyed (platform/carried_library.h).
using platform::CheckedLibrary;

// The first folder that has or takes a copy equal to source.library: folders are made (0755)
// as needed, a copy with another digest is replaced (0644), one that cannot be is skipped.
// Fails with "无法释放内置的 wintun.dll。请把程序放到可写目录，或以管理员身份运行。" and the last
// folder's failure, or with "没有可写目录" when there is no folder to try.
Result<CheckedLibrary> writeEmbeddedWintun(const WintunSource& source);

// Puts a checked copy in place and loads it from that file (its own imports come from the
// system folder only), then limits the process's library search to the system folder and the
// program's folder. The library stays loaded; each call only raises its load count. Returns
// the module (an HMODULE).
Result<void*> ensureWintunDLL(const WintunSource& source);
Status ensureWintunDLL();

// Takes the Wintun driver off the system (WintunDeleteDriver) once the program's adapter
// `adapter` is gone. Wintun removes an adapter when the program that made it ends, so one that
// still opens belongs to a program still running: that, and a driver other programs' adapters
// still use, is the error.
Status removeWintunDriver(const WintunSource& source, const std::string& adapter);

}  // namespace korvane::wg
