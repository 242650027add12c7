// Extra trust for a development control plane: the environment variable KORVANE_CA_FILE may
// name a PEM file of CA certificates that the HTTP client trusts in addition to the system's
// store. It never switches verification off: a named file that cannot be used fails every
// exchange, and host names and dates are checked as always. Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace korvane::platform {

inline constexpr const char* kCaFileVariable = "KORVANE_CA_FILE";
// A CA bundle is small; anything larger is not what the setting is for.
inline constexpr std::size_t kMaxCaFileBytes = 1024 * 1024;

struct ExtraTrust {
  std::string path;
  std::string pem;
};

// The named file's text; nullopt when the variable is unset or empty. The file must be a
// regular file of at most kMaxCaFileBytes holding at least one PEM certificate block.
Result<std::optional<ExtraTrust>> extraTrust();

// "tls: cannot use the CA file named by KORVANE_CA_FILE (<path>): <reason>".
Error extraTrustError(const std::string& path, const std::string& reason);

}  // namespace korvane::platform
