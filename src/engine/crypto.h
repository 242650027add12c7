// The engine's cryptographic primitives over OpenSSL 3: X25519, ChaCha20-Poly1305,
// XChaCha20-Poly1305 (HChaCha20 is ours), BLAKE2s, keyed BLAKE2s, HMAC-BLAKE2s and the
// WireGuard KDF. Contexts are kept per thread and reused, so every function is thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace korvane::engine {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
using Key = std::array<std::uint8_t, kKeySize>;
using Bytes = std::span<const std::uint8_t>;

void secureZero(void* p, std::size_t n) noexcept;
void randomBytes(std::span<std::uint8_t> out) noexcept;
// Constant-time comparison.
bool equalConst(Bytes a, Bytes b) noexcept;
bool allZero(Bytes a) noexcept;

// Clears and sets the bits X25519 ignores or forces anyway; the key stays the same key.
void clampPrivateKey(Key& k) noexcept;
// A fresh clamped Curve25519 private key.
Key generatePrivateKey() noexcept;
// The public key of `priv`.
Key derivePublicKey(const Key& priv) noexcept;
// X25519(priv, pub). False when the result is all zero (a low-order point) or on failure.
bool x25519(Key& out, const Key& priv, const Key& pub) noexcept;

// Unkeyed BLAKE2s-256 of the concatenation of `parts`.
void blake2s(std::uint8_t out[32], std::initializer_list<Bytes> parts) noexcept;
// Keyed BLAKE2s with an output of outLen (16 or 32) bytes; key of 1..32 bytes.
void blake2sMac(std::uint8_t* out, std::size_t outLen, Bytes key,
                std::initializer_list<Bytes> parts) noexcept;
// HMAC over BLAKE2s-256.
void hmacBlake2s(std::uint8_t out[32], Bytes key, std::initializer_list<Bytes> parts) noexcept;
// The WireGuard KDF: up to three outputs (null ones are skipped).
void kdf(Key* t1, Key* t2, Key* t3, const Key& chainKey, Bytes input) noexcept;

// ChaCha20-Poly1305 with the 96-bit nonce 0^32 || le64(counter). `out` receives
// plaintext.size() + 16 bytes and may equal the plaintext pointer (in place).
bool aeadSeal(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes plaintext,
              Bytes ad) noexcept;
// Opens `ciphertext` (tag included) into `out` (ciphertext.size() - 16 bytes, may alias).
bool aeadOpen(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes ciphertext,
              Bytes ad) noexcept;

// The same with an explicit 96-bit nonce.
bool aeadSeal12(std::uint8_t* out, const Key& key, const std::uint8_t nonce[12], Bytes plaintext,
                Bytes ad) noexcept;
bool aeadOpen12(std::uint8_t* out, const Key& key, const std::uint8_t nonce[12], Bytes ciphertext,
                Bytes ad) noexcept;

// HChaCha20 of a 32-byte key and 16-byte nonce.
void hchacha20(std::uint8_t out[32], const std::uint8_t key[32], const std::uint8_t nonce[16]) noexcept;
// XChaCha20-Poly1305 with a 24-byte nonce.
bool xaeadSeal(std::uint8_t* out, const Key& key, const std::uint8_t nonce[24], Bytes plaintext,
               Bytes ad) noexcept;
bool xaeadOpen(std::uint8_t* out, const Key& key, const std::uint8_t nonce[24], Bytes ciphertext,
               Bytes ad) noexcept;

}  // namespace korvane::engine
