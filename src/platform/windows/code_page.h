// Text in a Windows code page, as UTF-8. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace korvane::platform::windows_detail {

// `bytes` read in code page `codePage` (936 for Simplified Chinese); unchanged when the system
// cannot read them in it.
std::string codePageToUtf8(std::string_view bytes, unsigned codePage);

}  // namespace korvane::platform::windows_detail
