/*
 * Makes X25519 key pairs and derives public keys through OpenSSL, passing keys in and out as
 * base64 text. Both the generating and the deriving path put 32 raw bytes in a self-wiping buffer
 * and hand it to one shared helper. Checking a saved pair repeats the derivation and compares the
 * resulting text.
 */
#include "client/keys.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "base/encoding.h"
#include "platform/system.h"

namespace korvane::client {
namespace {

constexpr std::size_t kKeyLen = 32;

// Wipes key bytes on every path out of a function.
struct Wiped {
  std::array<std::uint8_t, kKeyLen> bytes{};
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string opensslError(const char* what) {
  char buf[256] = {};
  // Takes the oldest queued OpenSSL error, then empties the queue so a later failure on this
  // thread cannot report a stale one.
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

Result<std::string> publicOf(const std::array<std::uint8_t, kKeyLen>& priv) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()), &EVP_PKEY_free);
  if (!key) return err(opensslError("x25519 private key"));
  std::array<std::uint8_t, kKeyLen> pub{};
  std::size_t len = pub.size();
  // The length goes in as the buffer's capacity and comes back as the bytes written, so both it
  // and the return code are checked.
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != kKeyLen) {
    return err(opensslError("x25519 public key"));
  }
  return base64Encode(pub);
}

}  // namespace

Result<KeyPair> GenerateKeyPair() {
  Wiped priv;
  if (auto st = platform::randomBytes(priv.bytes); !st) {
    return errWrap(st.error(), "generate wireguard private key: ");
  }
  // Clears the low three bits of the first byte, then clears the top bit and sets the next one in
  // the last: 0xFF becomes 0xF8 in byte 0 and 0x7F in byte 31, while 0x00 in byte 31 becomes 0x40.
  priv.bytes[0] &= 248;
  priv.bytes[31] &= 127;
  priv.bytes[31] |= 64;
  auto pub = publicOf(priv.bytes);
  if (!pub) return std::unexpected(pub.error());
  KeyPair kp;
  kp.PrivateKey = base64Encode(priv.bytes);
  kp.PublicKey = std::move(*pub);
  return kp;
}

Result<std::string> PublicFromPrivate(std::string_view privateKey) {
  auto raw = base64Decode(privateKey);
  if (!raw) return std::unexpected(raw.error());
  if (raw->size() != kKeyLen) {
    const std::size_t n = raw->size();
    // Input of the wrong length may still hold key material, so it is wiped before returning.
    OPENSSL_cleanse(raw->data(), raw->size());
    return err("wireguard key: incorrect key size: " + std::to_string(n));
  }
  Wiped priv;
  std::copy(raw->begin(), raw->end(), priv.bytes.begin());
  OPENSSL_cleanse(raw->data(), raw->size());
  // X25519 clamps internally, so the bytes are used as they are.
  return publicOf(priv.bytes);
}

bool validKeyPair(std::string_view privateKey, std::string_view publicKey) {
  auto pub = PublicFromPrivate(privateKey);
  return pub && *pub == publicKey;
}

}  // namespace korvane::client
