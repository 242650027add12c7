/*
 * Chooses and loads the WebView2 loader in two stages. loadWebView2Loader first offers a copy
 * beside the program to besideIfAccepted, which checks the digest before loading through the same
 * opened file object. A refusal or failure there is kept as text, and the carried bytes are then
 * written out and loaded, with that text passed on in the result. When nothing is carried, the
 * text decides which error is returned.
 */
#include "cmd/korvane-gui/webview2_loader.h"

#include "platform/windows/win_util.h"

#include "base/text.h"
#include "platform/carried_library.h"
#include "platform/fs.h"

namespace korvane::gui {

using platform::windows_detail::widen;

namespace {

constexpr char kFileName[] = "WebView2Loader.dll";

// Only the listed digests are lower-cased, so sha256 must already be lower case. An empty list
// accepts nothing.
bool digestAccepted(std::string_view sha256, const std::vector<std::string>& accepted) {
  for (const auto& a : accepted) {
    if (asciiLower(a) == sha256) return true;
  }
  return false;
}

// The copy beside the program, loaded when its digest is accepted; otherwise why it was not.
Result<LoadedLoader> besideIfAccepted(const std::string& path, const std::vector<std::string>& accepted) {
  auto file = platform::openLibrary(path);
  if (!file) return std::unexpected(file.error());
  if (!digestAccepted(file->sha256(), accepted))
    return err("SHA-256 " + file->sha256() + " is not one this build knows");
  auto module = file->load();
  if (!module) return std::unexpected(module.error());
  return LoadedLoader{*module, file->path(), false, ""};
}

}  // namespace

LoaderSource defaultLoaderSource() {
  LoaderSource s;
  s.programFolder = platform::programFolder();
  for (std::string_view d : acceptedWebView2LoaderDigests()) s.acceptedBeside.emplace_back(d);
  s.carried = carriedWebView2Loader();
  if (std::string local = platform::carriedLibraryFolder(); !local.empty()) s.carryFolders.push_back(local);
  return s;
}

Result<LoadedLoader> loadWebView2Loader(const LoaderSource& source) {
  std::string passedOver;
  if (!source.programFolder.empty()) {
    const std::string path = platform::joinPath(source.programFolder, kFileName);
    // Tests presence alone, so whatever has this name goes on to openLibrary and, if refused,
    // leaves a reason.
    if (::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
      // The carried loader's own bytes are as good beside the program as written elsewhere.
      std::vector<std::string> accepted = source.acceptedBeside;
      // Empty carried bytes are not hashed, or the digest of zero bytes would make an empty file
      // acceptable.
      if (!source.carried.empty()) accepted.push_back(platform::sha256Hex(source.carried));
      auto beside = besideIfAccepted(path, accepted);
      if (beside) return beside;
      passedOver = path + ": " + beside.error().message();
    }
  }
  if (source.carried.empty()) {
    if (!passedOver.empty())
      return err(std::string(kFileName) + " beside the program is not used (" + passedOver + ") and this build carries none");
    return err(std::string(kFileName) + " not found beside the program and this build carries none");
  }
  auto copy = platform::writeCarriedLibrary({kFileName, source.carried, source.carryFolders});
  if (!copy) return std::unexpected(copy.error());
  auto module = copy->load();
  if (!module) return std::unexpected(module.error());
  return LoadedLoader{*module, copy->path(), true, passedOver};
}

}  // namespace korvane::gui
