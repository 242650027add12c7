/*
 * Hands out a view straight onto the embedded bytes, or an error when there are none.
 */
#include "ui/page.h"

#include "ui/page_data.h"

namespace korvane::ui {

Result<std::string_view> PanelPage() {
  if (kPanelPageSize == 0) return err("panel page: not embedded in this build");
  return std::string_view(reinterpret_cast<const char*>(kPanelPageData), kPanelPageSize);
}

}  // namespace korvane::ui
