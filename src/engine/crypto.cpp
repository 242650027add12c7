/*
 * Wraps OpenSSL's BLAKE2s, HMAC, X25519 and ChaCha20-Poly1305 for the engine, and adds HChaCha20
 * by hand to build the 24-byte-nonce variant. Hash, MAC and cipher calls borrow a context from the
 * calling thread's set, so threads share only the fetched algorithms and need no lock. The public
 * AEAD functions differ just in how they form key and nonce before they meet in seal12 and open12.
 */
#include "engine/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <cstring>

namespace korvane::engine {
namespace {

// Algorithms are fetched once per process; fetching per call costs a provider lookup.
struct Algorithms {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* blake2sMac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
};
const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

// Per-thread contexts, created on first use and reused for every later call.
struct ThreadContexts {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_MAC_CTX* bmac = EVP_MAC_CTX_new(algorithms().blake2sMac);
  EVP_MAC_CTX* hmac = nullptr;
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  ThreadContexts() {
    // HMAC needs its digest chosen before a key is set. It is set once here, and hmacBlake2s later
    // passes only the key.
    hmac = EVP_MAC_CTX_new(algorithms().hmac);
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(hmac, params);
    // Binds the cipher without key or nonce; seal12 and open12 then pass a null cipher to keep it
    // and supply just those two.
    EVP_EncryptInit_ex2(seal, algorithms().chacha, nullptr, nullptr, nullptr);
    EVP_DecryptInit_ex2(open, algorithms().chacha, nullptr, nullptr, nullptr);
  }
  ~ThreadContexts() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(bmac);
    EVP_MAC_CTX_free(hmac);
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};
// Freed at thread exit through a thread-specific key rather than a thread_local object with a
// destructor: MinGW's emulated TLS can release a thread_local's memory before running its
// destructor, which then frees garbage.
void freeContexts(void* p) { delete static_cast<ThreadContexts*>(p); }
pthread_key_t contextsKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, freeContexts);
    return k;
  }();
  return key;
}
// The thread_local is a plain pointer without a destructor. Storing it under the pthread key as
// well is what gets the contexts freed at thread exit.
ThreadContexts& ctx() {
  thread_local ThreadContexts* c = nullptr;
  if (!c) {
    c = new ThreadContexts;
    pthread_setspecific(contextsKey(), c);
  }
  return *c;
}

// out needs room for the plaintext plus kTagSize bytes, as the tag is written right behind the
// ciphertext. On false its contents must not be used.
bool seal12(std::uint8_t* out, const std::uint8_t key[32], const std::uint8_t nonce[12],
            Bytes plaintext, Bytes ad) {
  EVP_CIPHER_CTX* c = ctx().seal;
  int len = 0;
  if (EVP_EncryptInit_ex2(c, nullptr, key, nonce, nullptr) != 1) return false;
  // A null output pointer tells OpenSSL that these bytes are associated data: authenticated but
  // not encrypted.
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1) return false;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c, out, &len, plaintext.data(), int(plaintext.size())) != 1)
    return false;
  if (EVP_EncryptFinal_ex(c, out + plaintext.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size()) == 1;
}

bool open12(std::uint8_t* out, const std::uint8_t key[32], const std::uint8_t nonce[12],
            Bytes ciphertext, Bytes ad) {
  // Without this check the subtraction below would wrap around for input shorter than a tag.
  if (ciphertext.size() < kTagSize) return false;
  EVP_CIPHER_CTX* c = ctx().open;
  std::size_t n = ciphertext.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  // Copied because the ctrl call that sets the tag takes a non-const pointer.
  std::memcpy(tag, ciphertext.data() + n, kTagSize);
  int len = 0;
  if (EVP_DecryptInit_ex2(c, nullptr, key, nonce, nullptr) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1) return false;
  // Plaintext reaches out before the tag is verified by the final call, so callers must ignore out
  // when the result is false.
  if (n && EVP_DecryptUpdate(c, out, &len, ciphertext.data(), int(n)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  return EVP_DecryptFinal_ex(c, out + n, &len) == 1;
}

// n must be 1 to 31, since a shift by 32 is undefined; the rounds below use 16, 12, 8 and 7.
inline std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away.
void secureZero(void* p, std::size_t n) noexcept { OPENSSL_cleanse(p, n); }

void randomBytes(std::span<std::uint8_t> out) noexcept {
  // Aborts rather than let keys or nonces be built from bytes that are not random.
  if (RAND_bytes(out.data(), int(out.size())) != 1) std::abort();
}

bool equalConst(Bytes a, Bytes b) noexcept {
  // Unequal lengths return at once; for equal lengths the time does not depend on where the bytes
  // differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ORs the bytes together without an early exit, so timing does not show where a nonzero byte sits.
// Empty input counts as zero.
bool allZero(Bytes a) noexcept {
  std::uint8_t acc = 0;
  for (auto b : a) acc |= b;
  return acc == 0;
}

void clampPrivateKey(Key& k) noexcept {
  // Clears the lowest three bits, then the top bit, and sets the one below it: a last byte of 0xFF
  // becomes 0x7F and 0x00 becomes 0x40. Clamping twice changes nothing.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
}

Key generatePrivateKey() noexcept {
  Key k;
  randomBytes(k);
  clampPrivateKey(k);
  return k;
}

// Returns an all-zero key when OpenSSL cannot create the key object.
Key derivePublicKey(const Key& priv) noexcept {
  Key out{};
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  std::size_t len = out.size();
  if (pk) EVP_PKEY_get_raw_public_key(pk, out.data(), &len);
  EVP_PKEY_free(pk);
  return out;
}

bool x25519(Key& out, const Key& priv, const Key& pub) noexcept {
  bool ok = false;
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  EVP_PKEY_CTX* c = a ? EVP_PKEY_CTX_new(a, nullptr) : nullptr;
  std::size_t len = out.size();
  if (c && b && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, b) == 1 &&
      EVP_PKEY_derive(c, out.data(), &len) == 1 && len == out.size())
    ok = !allZero(out);
  // The free functions accept null, so one exit path serves each way the setup can fail.
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  if (!ok) secureZero(out.data(), out.size());
  return ok;
}

// The parts are hashed as one stream without separators: "ab" and "c" give the same digest as
// "abc".
void blake2s(std::uint8_t out[32], std::initializer_list<Bytes> parts) noexcept {
  EVP_MD_CTX* c = ctx().md;
  EVP_DigestInit_ex2(c, algorithms().blake2s, nullptr);
  for (auto p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  unsigned len = 32;
  EVP_DigestFinal_ex(c, out, &len);
}

void blake2sMac(std::uint8_t* out, std::size_t outLen, Bytes key,
                std::initializer_list<Bytes> parts) noexcept {
  EVP_MAC_CTX* c = ctx().bmac;
  // The output length is a parameter of BLAKE2s itself, so a 16-byte MAC is not the first half of
  // a 32-byte one.
  std::size_t size = outLen;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(c, key.data(), key.size(), params);
  for (auto p : parts) EVP_MAC_update(c, p.data(), p.size());
  std::size_t len = 0;
  EVP_MAC_final(c, out, &len, outLen);
}

void hmacBlake2s(std::uint8_t out[32], Bytes key, std::initializer_list<Bytes> parts) noexcept {
  EVP_MAC_CTX* c = ctx().hmac;
  EVP_MAC_init(c, key.data(), key.size(), nullptr);
  for (auto p : parts) EVP_MAC_update(c, p.data(), p.size());
  std::size_t len = 0;
  EVP_MAC_final(c, out, &len, 32);
}

// Extracts t0 from the input, then chains: a from byte 1, b from a and byte 2, the third from b
// and byte 3. Pass null for outputs not wanted. chainKey and input are read only in the first
// step, so an output may overwrite chainKey.
void kdf(Key* t1, Key* t2, Key* t3, const Key& chainKey, Bytes input) noexcept {
  Key t0, a, b;
  hmacBlake2s(t0.data(), chainKey, {input});
  const std::uint8_t one = 1, two = 2, three = 3;
  hmacBlake2s(a.data(), t0, {Bytes(&one, 1)});
  // Also computed when only t3 is wanted, because the third output is derived from b.
  if (t2 || t3) hmacBlake2s(b.data(), t0, {a, Bytes(&two, 1)});
  if (t3) hmacBlake2s(t3->data(), t0, {b, Bytes(&three, 1)});
  if (t1) *t1 = a;
  if (t2) *t2 = b;
  secureZero(t0.data(), t0.size());
  secureZero(a.data(), a.size());
  secureZero(b.data(), b.size());
}

bool aeadSeal(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes plaintext,
              Bytes ad) noexcept {
  std::uint8_t nonce[12] = {};
  // Four zero bytes, then the counter in little-endian order: 258 puts 2 in nonce[4] and 1 in
  // nonce[5]. A counter must not be sealed twice under one key.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = std::uint8_t(counter >> (8 * i));
  return seal12(out, key.data(), nonce, plaintext, ad);
}

bool aeadOpen(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes ciphertext,
              Bytes ad) noexcept {
  std::uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = std::uint8_t(counter >> (8 * i));
  return open12(out, key.data(), nonce, ciphertext, ad);
}

bool aeadSeal12(std::uint8_t* out, const Key& key, const std::uint8_t nonce[12], Bytes plaintext,
                Bytes ad) noexcept {
  return seal12(out, key.data(), nonce, plaintext, ad);
}

bool aeadOpen12(std::uint8_t* out, const Key& key, const std::uint8_t nonce[12], Bytes ciphertext,
                Bytes ad) noexcept {
  return open12(out, key.data(), nonce, ciphertext, ad);
}

// Turns a key and 16 nonce bytes into a subkey, running the ChaCha20 rounds on a state of
// constants, key and nonce.
void hchacha20(std::uint8_t out[32], const std::uint8_t key[32], const std::uint8_t nonce[16]) noexcept {
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = load32(key + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32(nonce + 4 * i);
  auto qr = [&](int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
  };
  for (int i = 0; i < 10; ++i) {
    // Each pass does the four columns and then the four diagonals, so ten passes make twenty
    // rounds.
    qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15);
    qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14);
  }
  // Words 0 to 3 and 12 to 15 are the result. Unlike a ChaCha20 block, the starting state is not
  // added back.
  for (int i = 0; i < 4; ++i) store32(out + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) store32(out + 16 + 4 * i, x[12 + i]);
  secureZero(x, sizeof x);
}

bool xaeadSeal(std::uint8_t* out, const Key& key, const std::uint8_t nonce[24], Bytes plaintext,
               Bytes ad) noexcept {
  std::uint8_t sub[32], n12[12] = {};
  hchacha20(sub, key.data(), nonce);
  // The first 16 nonce bytes went into the subkey; the last 8 follow four zero bytes here.
  // xaeadOpen must split the nonce the same way.
  std::memcpy(n12 + 4, nonce + 16, 8);
  bool ok = seal12(out, sub, n12, plaintext, ad);
  secureZero(sub, sizeof sub);
  return ok;
}

bool xaeadOpen(std::uint8_t* out, const Key& key, const std::uint8_t nonce[24], Bytes ciphertext,
               Bytes ad) noexcept {
  std::uint8_t sub[32], n12[12] = {};
  hchacha20(sub, key.data(), nonce);
  std::memcpy(n12 + 4, nonce + 16, 8);
  bool ok = open12(out, sub, n12, ciphertext, ad);
  // The subkey is wiped whether or not the tag matched.
  secureZero(sub, sizeof sub);
  return ok;
}

}  // namespace korvane::engine
