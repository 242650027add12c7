// Files and folders with the permission bits the product asks for. On Windows the bits
// become access rights: 0600/0700 mean readable only by the current user.
// Path rules are the platform's ('/' on Linux; '\' on Windows, where '/' is accepted too).
// Thread-safe (no shared state); concurrent writers of one file must coordinate themselves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::platform {

// Joins and cleans: separators normalised, "." and ".." resolved lexically.
std::string joinPath(std::string_view a, std::string_view b);
std::string cleanPath(std::string_view p);
std::string baseName(std::string_view p);
std::string dirName(std::string_view p);

// Files read whole are bounded: a larger file fails with "file too large", and only regular
// files are read (a FIFO, a device or a folder fails at once rather than block or never end).
inline constexpr std::size_t kDefaultMaxFileSize = 16u << 20;
Result<std::string> readFile(const std::string& path, std::size_t maxSize = kDefaultMaxFileSize);
// Creates or truncates and writes in place.
Status writeFile(const std::string& path, std::string_view data, int mode);
// Writes a temporary file beside `path`, flushes it to disk and renames it over `path`, so a
// crash or a full disk leaves either the old or the new content, never a mix.
Status writeFileAtomic(const std::string& path, std::string_view data, int mode);
// Creates the folder and missing parents with `mode`. An existing folder is left as it is,
// except that the last one loses the access bits that `mode` does not grant (a data folder
// left open to everyone is closed again).
Status makeDirs(const std::string& path, int mode);
// Removing a file that does not exist succeeds.
Status removeFile(const std::string& path);
Status renameFile(const std::string& from, const std::string& to);
bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);
Result<std::vector<std::string>> listDir(const std::string& path);

}  // namespace korvane::platform
