/*
 * Turns OpenSSL's random source and digests into the text forms the control plane stores and hands
 * out. Password hashes carry their own scheme, rounds and salt, so checking one repeats the
 * derivation from the stored string alone and older hashes keep working when the default rounds
 * change. Tokens, identifiers and invite codes all draw on the same random helper, and a failure
 * there comes back as an error instead of a weaker value.
 */
#include "secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"

namespace korvane::control {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// A stored hash never asks for more work than this, whatever the file says.
constexpr std::int64_t kMaxIterations = 100'000'000;

Result<std::vector<std::uint8_t>> randomBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return err("random source failed");
  return out;
}

// Used for both making and checking a hash, so equal password, salt and rounds give equal bytes.
// Changing the digest here would make existing hashes stop matching.
bool derive(std::string_view password, const std::vector<std::uint8_t>& salt, int iterations,
            std::array<std::uint8_t, kHashBytes>& out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(out.size()),
                           out.data()) == 1;
}

}  // namespace

Result<std::string> hashPassword(std::string_view password, int iterations) {
  if (iterations < 1) return err("password hash: iterations must be at least 1");
  auto salt = randomBytes(kSaltBytes);
  if (!salt) return err(salt.error());
  std::array<std::uint8_t, kHashBytes> hash{};
  if (!derive(password, *salt, iterations, hash)) return err("password hash: pbkdf2 failed");
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + base64Encode(*salt) + "$" +
         base64Encode(hash);
}

bool verifyPassword(std::string_view password, std::string_view stored) {
  auto parts = split(stored, "$");
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  auto iterations = parseInt(parts[1]);
  if (!iterations || *iterations < 1 || *iterations > kMaxIterations) return false;
  auto salt = base64Decode(parts[2]);
  auto want = base64Decode(parts[3]);
  // The length check must come before the comparison, which reads kHashBytes from both buffers.
  if (!salt || !want || want->size() != kHashBytes) return false;
  std::array<std::uint8_t, kHashBytes> got{};
  if (!derive(password, *salt, static_cast<int>(*iterations), got)) return false;
  return CRYPTO_memcmp(got.data(), want->data(), kHashBytes) == 0;
}

Result<std::string> newToken() {
  auto bytes = randomBytes(32);
  if (!bytes) return err(bytes.error());
  return hexEncode(*bytes);
}

// Plain SHA-256 without salt or rounds is enough because a token from newToken() has 256 random
// bits and cannot be guessed as a password can. The result is the same for the same token, so it
// can serve as a lookup key.
std::string tokenHash(std::string_view token) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return hexEncode(digest);
}

Result<std::string> newID(std::string_view prefix) {
  auto bytes = randomBytes(8);
  if (!bytes) return err(bytes.error());
  return std::string(prefix) + hexEncode(*bytes);
}

Result<std::string> newInviteCode() {
  static constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";  // 31 signs
  std::string code;
  // Eleven characters are five signs, a dash and five signs; the dash is added when the length
  // reaches 5.
  while (code.size() < 11) {
    if (code.size() == 5) {
      code += '-';
      continue;
    }
    auto b = randomBytes(1);
    if (!b) return err(b.error());
    // Rejection sampling keeps every sign equally likely.
    std::uint8_t v = (*b)[0];
    // 31 * 8 is 248, so bytes 0-247 give each sign exactly eight values and 248-255 are drawn
    // again. Taking 248 % 31 = 0 and onward would favour the first eight signs.
    if (v >= 31 * 8) continue;
    code += kAlphabet[v % 31];
  }
  return code;
}

}  // namespace korvane::control
