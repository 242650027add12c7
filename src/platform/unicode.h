// Unicode operations that need tables the platform already has: lower-casing and IDNA.
// libunistring/libidn2 on Linux, LCMapStringEx/IdnToAscii on Windows. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::platform {

// Unicode lower case of UTF-8 text, one code point at a time (the simple mapping, no context
// rules such as the final sigma), the same on every system; invalid bytes pass through.
std::string toLowerUnicode(std::string_view s);

// UTS #46 lookup conversion (non-transitional) of a domain name to its ASCII form.
Result<std::string> idnaToAscii(std::string_view name);

}  // namespace korvane::platform
