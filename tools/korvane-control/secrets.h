// Secrets of the control plane: account passwords kept as salted PBKDF2-HMAC-SHA256 hashes,
// session tokens kept only as their SHA-256, and random identifiers and invite codes.
// Pure functions over OpenSSL's libcrypto; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::control {

// "pbkdf2-sha256$<iterations>$<salt, base64>$<hash, base64>" with a fresh 16-byte salt.
Result<std::string> hashPassword(std::string_view password, int iterations);
// Compares in constant time, with the iteration count stored in the hash. A malformed hash
// matches nothing.
bool verifyPassword(std::string_view password, std::string_view stored);

// A fresh session token (256 random bits, hexadecimal) and the form it is stored in.
Result<std::string> newToken();
std::string tokenHash(std::string_view token);

// `prefix` followed by 16 random hexadecimal digits ("dev-3f2a...").
Result<std::string> newID(std::string_view prefix);
// An invite code people can read out: two groups of five letters and digits without the
// look-alikes 0/O and 1/I/L ("K7MXD-Q4PRA"), about 48 bits.
Result<std::string> newInviteCode();

}  // namespace korvane::control
