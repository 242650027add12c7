// The panel's file drop backed by the App's own service (the product's wiring; tests of the
// handler use their own). Thread-safe.
#pragma once

#include <memory>

#include "ui/file_drop.h"

namespace korvane::app {
class App;
}

namespace korvane::ui {

std::shared_ptr<FileDropSource> appFileDrop(std::shared_ptr<app::App> app);

}  // namespace korvane::ui
