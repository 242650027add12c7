#include "platform/process.h"
#include "ui/handler.h"

namespace korvane::ui {

Status openBrowser(const std::string& address) {
  // The address is one argument of its own: no shell sees it.
  auto result = platform::runProcess({"xdg-open", address});
  if (!result) return err(result.error());
  if (result->exitCode != 0) {
    return err("xdg-open: exit status " + std::to_string(result->exitCode) + ": " + result->output);
  }
  return {};
}

}  // namespace korvane::ui
