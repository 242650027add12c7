// Unicode operations that need tables the platform already has: lower-casing and IDNA.
// libunistring/libidn2 on Linux, LCMapStringEx/IdnToAscii on Windows. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::platform {

// Full Unicode lower case of UTF-8 text; invalid bytes pass through unchanged.
std::string toLowerUnicode(std::string_view s);

// UTS #46 lookup conversion (non-transitional) of a domain name to its ASCII form.
Result<std::string> idnaToAscii(std::string_view name);

}  // namespace korvane::platform
