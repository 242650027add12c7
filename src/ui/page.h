// The panel page, one HTML file with its own script and styles, carried inside the program
// (embedded when the program is built). Thread-safe: constant data.
#pragma once

#include <string_view>

#include "base/error.h"

namespace korvane::ui {

// The page's bytes, or an error when the program was built without it.
Result<std::string_view> PanelPage();

}  // namespace korvane::ui
