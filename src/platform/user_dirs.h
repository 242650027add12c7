// Per-user folders of the operating system. Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace korvane::platform {

// The user's folder for cached, re-creatable files: LOCALAPPDATA on Windows; XDG_CACHE_HOME
// (when absolute) or ~/.cache elsewhere. nullopt when it cannot be determined.
std::optional<std::string> userCacheDir();

}  // namespace korvane::platform
