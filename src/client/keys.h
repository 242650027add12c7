// WireGuard Curve25519 key pairs: making a new one and deriving a public key from a private
// one. Keys are standard base64 with padding (44 characters). Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::client {

struct KeyPair {
  std::string PrivateKey;
  std::string PublicKey;
};

// 32 bytes from the system's random source, clamped as a Curve25519 private key, and its
// X25519 public key. A random source failure is "generate wireguard private key: <cause>".
Result<KeyPair> GenerateKeyPair();

// The X25519 base-point product of the decoded key. Text that is not strict padded base64 of
// exactly 32 bytes is an error.
Result<std::string> PublicFromPrivate(std::string_view privateKey);

// A saved pair is usable when the public key derived from the private one equals the saved
// public key character for character.
bool validKeyPair(std::string_view privateKey, std::string_view publicKey);

}  // namespace korvane::client
