// UTF-8 text helpers used everywhere the product trims, measures or splits user text.
// "White space" is Unicode white space (U+3000 and U+00A0 included); lengths count code points.
// Pure functions; thread-safe. Unicode lower-casing lives in platform/unicode.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

bool isUnicodeSpace(char32_t c) noexcept;
// Trims Unicode white space from both ends (or one end).
std::string_view trimSpace(std::string_view s) noexcept;
std::string_view trimLeftSpace(std::string_view s) noexcept;
std::string_view trimRightSpace(std::string_view s) noexcept;

bool isValidUtf8(std::string_view s) noexcept;
// Number of code points; an invalid byte counts as one.
std::size_t codePointCount(std::string_view s) noexcept;
// Decodes the code point at s[i] and advances i; an invalid byte yields U+FFFD and advances by one.
char32_t decodeUtf8(std::string_view s, std::size_t& i) noexcept;
void appendUtf8(std::string& out, char32_t c);

// ASCII-only helpers for protocol texts (schemes, header names, DNS labels).
std::string asciiLower(std::string_view s);
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept;

std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// The five characters XML gives a meaning (& < > " ') as entities: for an element's text or an
// attribute's value, and for the small markup desktop notifications read.
std::string xmlEscaped(std::string_view s);

// Strict decimal parse: optional sign, digits only, no spaces; nullopt on anything else or overflow.
std::optional<std::int64_t> parseInt(std::string_view s) noexcept;

}  // namespace korvane
