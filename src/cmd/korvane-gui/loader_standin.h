// What the tests' stand-in WebView2Loader.dll (loader_standin.cpp) answers when its entry
// point is called: a failure no real loader gives, so a test knows which library it reached.
#pragma once

#include <cstdint>

namespace korvane::gui::testing {

constexpr std::uint32_t kStandinLoaderResult = 0x80042B2A;

}  // namespace korvane::gui::testing
