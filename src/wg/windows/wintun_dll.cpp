/*
 * Gets wintun.dll loaded into the process and hands out its module, either from library bytes
 * carried in the program or, with none carried, from an installed copy. Carried bytes are first
 * written to one of the source's folders and loaded from that file. Driver removal takes the same
 * path, then calls the library's own exports. Nothing here unloads the module again.
 */
#include "wg/wintun_dll.h"

#include "platform/windows/win_util.h"

namespace korvane::wg {

using platform::windows_detail::winError;

namespace {

constexpr char kFileName[] = "wintun.dll";

}  // namespace

// The program's folder comes before the carried library folder, and an empty one is left out, so
// the list itself can end up empty.
WintunSource defaultWintunSource() {
  WintunSource s;
  s.library = carriedWintun();
  if (std::string dir = platform::programFolder(); !dir.empty()) s.folders.push_back(dir);
  if (std::string local = platform::carriedLibraryFolder(); !local.empty()) s.folders.push_back(local);
  return s;
}

Result<CheckedLibrary> writeEmbeddedWintun(const WintunSource& source) {
  return platform::writeCarriedLibrary({kFileName, source.library, source.folders});
}

// On success both branches also narrow the DLL search of the whole process to the program's folder
// and System32; a failure returns before that.
Result<void*> ensureWintunDLL(const WintunSource& source) {
  HMODULE module = nullptr;
  if (source.library.empty()) {
    // Nothing carried: a copy beside the program or in the system folder, nowhere else.
    module = ::LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
      Error cause(winError("load", "wintun.dll (this build carries none; looked beside the program and in the system folder)",
                           ::GetLastError()));
      return errWrap(cause, std::string("无法加载 ") + kFileName + "。请以管理员身份重新运行。");
    }
  } else {
    // The copy must outlive the load below, since it is what holds the checked file.
    auto copy = writeEmbeddedWintun(source);
    if (!copy) return std::unexpected(copy.error());
    const std::string& path = copy->path();
    // An optional hook that runs after the file is written and checked but before it is loaded.
    if (source.beforeLoad) source.beforeLoad(path);
    // Loaded from the checked file itself, still held.
    auto loaded = copy->load();
    if (!loaded) return errWrap(loaded.error(), "无法加载 " + path + "。请以管理员身份重新运行。");
    module = static_cast<HMODULE>(*loaded);
  }
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  return static_cast<void*>(module);
}

Status ensureWintunDLL() {
  auto m = ensureWintunDLL(defaultWintunSource());
  if (!m) return std::unexpected(m.error());
  return {};
}

Status removeWintunDriver(const WintunSource& source, const std::string& adapter) {
  auto m = ensureWintunDLL(source);
  if (!m) return std::unexpected(m.error());
  auto module = static_cast<HMODULE>(*m);
  using OpenFn = void*(WINAPI*)(LPCWSTR);
  using CloseFn = void(WINAPI*)(void*);
  using DeleteFn = BOOL(WINAPI*)();
  auto open = reinterpret_cast<OpenFn>(reinterpret_cast<void*>(::GetProcAddress(module, "WintunOpenAdapter")));
  auto close = reinterpret_cast<CloseFn>(reinterpret_cast<void*>(::GetProcAddress(module, "WintunCloseAdapter")));
  auto remove = reinterpret_cast<DeleteFn>(reinterpret_cast<void*>(::GetProcAddress(module, "WintunDeleteDriver")));
  // All three exports are required before the first is called.
  if (!open || !close || !remove) return err("wintun.dll lacks WintunOpenAdapter, WintunCloseAdapter or WintunDeleteDriver");
  // A handle here means the adapter still exists, so the driver stays. The handle is closed before
  // returning, or this look-up would itself keep the adapter open.
  if (void* held = open(platform::windows_detail::widen(adapter).c_str())) {
    close(held);
    return err("adapter " + adapter + " is still held by a running program");
  }
  if (!remove()) return err(winError("remove", "the Wintun driver", ::GetLastError()));
  return {};
}

}  // namespace korvane::wg
