// Punycode (RFC 3492) for IDNA labels, on code points. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

// The encoding of a label without the "xn--" prefix; nullopt on overflow.
std::optional<std::string> punycodeEncode(std::u32string_view label);
// nullopt for text that is not valid Punycode.
std::optional<std::u32string> punycodeDecode(std::string_view encoded);

}  // namespace korvane::platform
