// Facts about this computer and process: environment, host name, home folder, randomness.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace korvane::platform {

// nullopt when the variable is not set (an empty value is returned as "").
std::optional<std::string> getEnv(const std::string& name);
// Empty when not set.
std::string envOrEmpty(const std::string& name);
// For tests and start-up: sets (or with nullopt, removes) a variable of this process.
void setEnv(const std::string& name, const std::optional<std::string>& value);

// The operating system this build runs on, as the user interface names it: "linux" or "windows".
std::string osName();

Result<std::string> hostName();
// The user's home folder; an error when it cannot be determined.
Result<std::string> homeDir();

// Called first thing in every program's main: libraries loaded from now on come from the system
// folder or the program's own folder only, never from the current folder or the search path
// (on Windows; elsewhere there is nothing to do).
Status hardenLibrarySearch();

// Fills `out` from the operating system's cryptographic random source.
Status randomBytes(std::span<std::uint8_t> out);

}  // namespace korvane::platform
