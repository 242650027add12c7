// Where the WebView2 runtime's loader, WebView2Loader.dll, comes from: a copy beside the
// program is used as found; otherwise the copy this build carries is written to the per-user
// folder for carried libraries, checked by its digest on the locked file and loaded from there
// by full path. Windows only; called on the start-up thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvane::gui {

// The loader this build carries, byte for byte; empty when the build was given none.
std::span<const std::uint8_t> carriedWebView2Loader();

struct LoaderSource {
  std::string programFolder;                // a WebView2Loader.dll here is used as found
  std::span<const std::uint8_t> carried;    // the carried loader; empty: none
  std::vector<std::string> carryFolders;    // where the carried one may be written, in order
};

// The running program's folder, the carried loader, and "T-saly" under LOCALAPPDATA.
LoaderSource defaultLoaderSource();

struct LoadedLoader {
  void* module = nullptr;  // an HMODULE, loaded for the rest of the run
  std::string path;
  bool carried = false;  // written from the carried bytes rather than found beside the program
};

// Fails with "WebView2Loader.dll not found beside the program and this build carries none"
// when there is neither, or with why the one there could not be written or loaded.
Result<LoadedLoader> loadWebView2Loader(const LoaderSource& source);

}  // namespace korvane::gui
