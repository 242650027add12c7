/*
 * Takes the user's cache folder from LOCALAPPDATA, with nullopt when that is empty.
 */
#include "platform/user_dirs.h"

#include "platform/system.h"

namespace korvane::platform {

std::optional<std::string> userCacheDir() {
  if (std::string local = envOrEmpty("LOCALAPPDATA"); !local.empty()) return local;
  return std::nullopt;
}

}  // namespace korvane::platform
