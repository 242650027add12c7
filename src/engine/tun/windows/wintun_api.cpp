#include "engine/tun/windows/wintun_api.h"

#include <mutex>
#include <string>

#include "platform/windows/win_util.h"

namespace korvane::engine::wintun {
namespace {

template <class Fn>
bool resolve(HMODULE m, const char* name, Fn& out, std::string& missing) {
  // GetProcAddress gives a generic function pointer; each is cast to its declared type.
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
  if (!out && missing.empty()) missing = name;
  return out != nullptr;
}

Result<Api> loadOnce() {
  // A copy loaded earlier by full path counts first; otherwise only the program's folder and
  // the system folder are searched, never the current folder or PATH.
  HMODULE m = ::GetModuleHandleW(L"wintun.dll");
  if (!m) m = ::LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m) return err(platform::windows_detail::winError("load", "wintun.dll", ::GetLastError()));
  Api api;
  api.module = m;
  std::string missing;
  resolve(m, "WintunCreateAdapter", api.createAdapter, missing);
  resolve(m, "WintunOpenAdapter", api.openAdapter, missing);
  resolve(m, "WintunCloseAdapter", api.closeAdapter, missing);
  resolve(m, "WintunGetRunningDriverVersion", api.getRunningDriverVersion, missing);
  resolve(m, "WintunGetAdapterLUID", api.getAdapterLuid, missing);
  resolve(m, "WintunStartSession", api.startSession, missing);
  resolve(m, "WintunEndSession", api.endSession, missing);
  resolve(m, "WintunGetReadWaitEvent", api.getReadWaitEvent, missing);
  resolve(m, "WintunReceivePacket", api.receivePacket, missing);
  resolve(m, "WintunReleaseReceivePacket", api.releaseReceivePacket, missing);
  resolve(m, "WintunAllocateSendPacket", api.allocateSendPacket, missing);
  resolve(m, "WintunSendPacket", api.sendPacket, missing);
  if (!missing.empty()) return err("load wintun.dll: the library has no function " + missing);
  return api;
}

}  // namespace

Result<const Api*> load() {
  // Loaded once; a failure is not remembered, so a later call can find a library put in place
  // meanwhile.
  static std::mutex mu;
  static Api api;
  std::lock_guard lock(mu);
  if (!api.module) {
    auto loaded = loadOnce();
    if (!loaded) return std::unexpected(loaded.error());
    api = *loaded;
  }
  return &api;
}

}  // namespace korvane::engine::wintun
