/*
 * Takes the per-user cache folder from the environment: XDG_CACHE_HOME first, then .cache under
 * HOME, else nullopt.
 */
#include "platform/user_dirs.h"

#include "platform/fs.h"
#include "platform/system.h"

namespace korvane::platform {

std::optional<std::string> userCacheDir() {
  // A relative value counts as unset, so HOME decides.
  if (std::string xdg = envOrEmpty("XDG_CACHE_HOME"); !xdg.empty() && xdg[0] == '/') return xdg;
  if (std::string home = envOrEmpty("HOME"); !home.empty()) return joinPath(home, ".cache");
  return std::nullopt;
}

}  // namespace korvane::platform
