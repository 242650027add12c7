// Punycode (RFC 3492) for IDNA labels, on UTF-16 text of the Windows API. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform::windows_detail {

// The encoding of a label without the "xn--" prefix; nullopt on overflow.
std::optional<std::string> punycodeEncode(std::wstring_view label);
// nullopt for text that is not valid Punycode.
std::optional<std::wstring> punycodeDecode(std::string_view encoded);

}  // namespace korvane::platform::windows_detail
