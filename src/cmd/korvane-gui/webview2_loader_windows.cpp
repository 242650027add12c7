#include "cmd/korvane-gui/webview2_loader.h"

#include "platform/windows/win_util.h"

#include "platform/fs.h"
#include "platform/windows/carried_library.h"

namespace korvane::gui {

using platform::windows_detail::widen;
using platform::windows_detail::winError;

namespace {
constexpr char kFileName[] = "WebView2Loader.dll";
}  // namespace

LoaderSource defaultLoaderSource() {
  LoaderSource s;
  s.programFolder = platform::programFolder();
  s.carried = carriedWebView2Loader();
  if (std::string local = platform::carriedLibraryFolder(); !local.empty()) s.carryFolders.push_back(local);
  return s;
}

Result<LoadedLoader> loadWebView2Loader(const LoaderSource& source) {
  if (!source.programFolder.empty()) {
    const std::string path = platform::joinPath(source.programFolder, kFileName);
    if (::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
      // Placed there by whoever installed the program, like the program itself.
      HMODULE m = ::LoadLibraryExW(widen(path).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (!m) return err(winError("load", path, ::GetLastError()));
      return LoadedLoader{m, path, false};
    }
  }
  if (source.carried.empty()) return err(std::string(kFileName) + " not found beside the program and this build carries none");
  auto copy = platform::writeCarriedLibrary({kFileName, source.carried, source.carryFolders});
  if (!copy) return std::unexpected(copy.error());
  // Loaded while the checked copy is still held open and locked.
  auto module = platform::loadLibraryAt(copy->path());
  if (!module) return std::unexpected(module.error());
  return LoadedLoader{*module, copy->path(), true};
}

}  // namespace korvane::gui
