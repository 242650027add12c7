// What the portable path helpers of fs.h (path.cpp) ask of each OS folder: the separator it
// writes and the length of a leading volume ("C:", "\\server\share"; none on Linux). '/' is a
// separator on every system. Thread-safe: constants and pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::platform::path_detail {

// Defined in linux/fs.cpp and windows/fs.cpp.
extern const char kSeparator;
std::size_t volumeLength(std::string_view p);

// '/' or the platform's own separator.
inline bool isSeparator(char c) { return c == '/' || c == kSeparator; }

// A fresh random name beside `path` for writing it atomically: "<dir>/.<base>.tmp-<hex>".
Result<std::string> tempPathBeside(const std::string& path);

}  // namespace korvane::platform::path_detail
