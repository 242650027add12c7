// Where the WebView2 runtime's loader, WebView2Loader.dll, comes from: a copy beside the
// program only when its digest is one this build knows, since whoever can write that folder
// (a Downloads folder) could otherwise run code in a process with administrator rights;
// otherwise the copy this build carries, written to the per-user folder for carried libraries.
// Either is loaded from the very file whose digest was checked (platform/carried_library.h).
// Windows only; called on the start-up thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::gui {

// The loader this build carries, byte for byte; empty when the build was given none.
std::span<const std::uint8_t> carriedWebView2Loader();
// The SHA-256 digests (lower-case hexadecimal) of the loaders this build accepts beside the
// program, besides the carried one; empty unless the build was told of some.
std::span<const std::string_view> acceptedWebView2LoaderDigests();

struct LoaderSource {
  std::string programFolder;                // a WebView2Loader.dll here is used when accepted
  std::vector<std::string> acceptedBeside;  // digests (hexadecimal) a copy there may have
  std::span<const std::uint8_t> carried;    // the carried loader; empty: none
  std::vector<std::string> carryFolders;    // where the carried one may be written, in order
};

// The running program's folder, the digests this build accepts, the carried loader, and
// "T-saly" under LOCALAPPDATA.
LoaderSource defaultLoaderSource();

struct LoadedLoader {
  void* module = nullptr;  // an HMODULE, loaded for the rest of the run
  std::string path;        // the file loaded, as the system resolves it
  bool carried = false;    // written from the carried bytes rather than found beside the program
  std::string passedOver;  // why a WebView2Loader.dll beside the program was not used; empty: none was there
};

// Fails with "WebView2Loader.dll not found beside the program and this build carries none"
// when there is neither, with "WebView2Loader.dll beside the program is not used (<why>) and
// this build carries none" when the one there is not accepted, or with why the carried one
// could not be written or loaded.
Result<LoadedLoader> loadWebView2Loader(const LoaderSource& source);

}  // namespace korvane::gui
