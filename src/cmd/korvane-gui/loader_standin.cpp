// A WebView2Loader.dll of our own for the tests (no real one is available here): it exports
// the loader's entry point, which starts nothing and fails with kStandinLoaderResult.
#include <windows.h>

#include "cmd/korvane-gui/loader_standin.h"

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR,
                                                                                                     void*, void*) {
  return static_cast<HRESULT>(korvane::gui::testing::kStandinLoaderResult);
}
