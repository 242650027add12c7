/*
 * Runs both sides of the handshake: createInitiation, consumeInitiation, createResponse and
 * consumeResponse, in that order across the two peers. Each side keeps a chaining key, fed with
 * public ephemerals and DH results, and a transcript hash, fed with the message fields. Both must
 * absorb the same values in the same order, or the next aeadOpen fails. The final chaining key
 * yields the two transport keys. Temporary secrets are wiped on failure as well as on success.
 */
#include "engine/noise.h"

#include <cstring>
#include <string_view>

#include "engine/messages.h"

namespace korvane::engine {
namespace {

// Both strings are hashed into the starting state, so changing one byte makes the handshake
// incompatible with other WireGuard peers.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes sv(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct InitialState {
  Key chainKey;
  Key hash;
  InitialState() {
    blake2s(chainKey.data(), {sv(kConstruction)});
    blake2s(hash.data(), {chainKey, sv(kIdentifier)});
  }
};
const InitialState& initial() {
  // Computed on first use; C++ makes this initialisation thread-safe.
  static const InitialState s;
  return s;
}

void mixHash(Key& h, Bytes data) { blake2s(h.data(), {h, data}); }

// Wipes every temporary key on scope exit.
struct Scratch {
  // In the functions below, `a` takes DH results, while `b` and `c` take keys from the KDF.
  Key a{}, b{}, c{};
  ~Scratch() {
    secureZero(a.data(), a.size());
    secureZero(b.data(), b.size());
    secureZero(c.data(), c.size());
  }
};

// A handshake that failed half way holds a chaining key and an ephemeral private key.
bool fail(Handshake& hs) {
  hs.clear();
  return false;
}

struct WipeOnExit {
  Handshake& h;
  ~WipeOnExit() { h.clear(); }
};

}  // namespace

Timestamp tai64n(Time t) {
  auto ns = t.time_since_epoch().count();
  // The TAI64 label is 2^62 plus the seconds, here with the fixed 10 s offset between TAI and the
  // Unix epoch.
  std::uint64_t secs = std::uint64_t(ns / 1000000000) + 0x400000000000000aull;
  std::uint32_t nanos = std::uint32_t(ns % 1000000000);
  // The mask works only because the resolution is a power of two. With 2^24 ns, 500000000 becomes
  // 486539264.
  nanos &= ~std::uint32_t(kTimestampResolution.count() - 1);
  Timestamp out;
  // Big-endian order makes a bytewise comparison of two timestamps agree with their order in time.
  for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = std::uint8_t(nanos >> (24 - 8 * i));
  return out;
}

void Handshake::clear() {
  secureZero(this, sizeof *this);
  state = State::kNone;
}

void SessionKeys::clear() { secureZero(this, sizeof *this); }

// Fills the type at 0, the sender index at 4, the ephemeral at 8, the sealed static key at 40 and
// the sealed timestamp at 88, leaving the macs from 116 zero. `msg` must hold kInitiationSize
// bytes. Without an identity it returns before touching `hs`; a failed DH clears it.
bool createInitiation(std::uint8_t* msg, Handshake& hs, const StaticIdentity& self,
                      const Key& peerPublic, std::uint32_t localIndex, Time now,
                      const Key* ephemeral) {
  if (!self.present) return false;
  Scratch s;
  hs.clear();
  hs.chainKey = initial().chainKey;
  hs.hash = initial().hash;
  mixHash(hs.hash, peerPublic);
  hs.localEphemeral = ephemeral ? *ephemeral : generatePrivateKey();
  Key ephPub = derivePublicKey(hs.localEphemeral);

  std::memset(msg, 0, kInitiationSize);
  msg[0] = kInitiation;
  putLe32(msg + 4, localIndex);
  std::memcpy(msg + 8, ephPub.data(), 32);
  kdf(&hs.chainKey, nullptr, nullptr, hs.chainKey, ephPub);
  mixHash(hs.hash, ephPub);

  if (!x25519(s.a, hs.localEphemeral, peerPublic)) return fail(hs);
  kdf(&hs.chainKey, &s.b, nullptr, hs.chainKey, s.a);
  // Nonce 0 is sound because each derived key seals a single message. The transcript hash as
  // associated data binds the field to all that came before it.
  aeadSeal(msg + 40, s.b, 0, self.publicKey, hs.hash);
  mixHash(hs.hash, Bytes(msg + 40, 48));

  if (!x25519(s.a, self.privateKey, peerPublic)) return fail(hs);
  kdf(&hs.chainKey, &s.b, nullptr, hs.chainKey, s.a);
  Timestamp ts = tai64n(now);
  aeadSeal(msg + 88, s.b, 0, ts, hs.hash);
  mixHash(hs.hash, Bytes(msg + 88, 28));

  hs.localIndex = localIndex;
  hs.state = Handshake::State::kInitiationCreated;
  return true;
}

// Works on a local Handshake and copies it to `hs` only at the end, so a rejected message leaves
// the caller's state as it was. It reads the first 116 bytes without a length check, so the caller
// must have verified the size.
std::optional<ConsumedInitiation> consumeInitiation(const std::uint8_t* msg, Handshake& hs,
                                                    const StaticIdentity& self) {
  if (!self.present || msg[0] != kInitiation) return std::nullopt;
  Scratch s;
  Handshake h;
  WipeOnExit wipe{h};
  h.chainKey = initial().chainKey;
  h.hash = initial().hash;
  mixHash(h.hash, self.publicKey);
  std::memcpy(h.remoteEphemeral.data(), msg + 8, 32);
  kdf(&h.chainKey, nullptr, nullptr, h.chainKey, h.remoteEphemeral);
  mixHash(h.hash, h.remoteEphemeral);

  ConsumedInitiation out;
  if (!x25519(s.a, self.privateKey, h.remoteEphemeral)) return std::nullopt;
  kdf(&h.chainKey, &s.b, nullptr, h.chainKey, s.a);
  if (!aeadOpen(out.peerPublic.data(), s.b, 0, Bytes(msg + 40, 48), h.hash)) return std::nullopt;
  mixHash(h.hash, Bytes(msg + 40, 48));

  // This DH uses the static key just decrypted. If the timestamp then opens, the sender holds the
  // matching private key, or our own.
  if (!x25519(s.a, self.privateKey, out.peerPublic)) return std::nullopt;
  kdf(&h.chainKey, &s.b, nullptr, h.chainKey, s.a);
  if (!aeadOpen(out.timestamp.data(), s.b, 0, Bytes(msg + 88, 28), h.hash)) return std::nullopt;
  mixHash(h.hash, Bytes(msg + 88, 28));

  h.remoteIndex = getLe32(msg + 4);
  h.remoteStatic = out.peerPublic;
  h.state = Handshake::State::kInitiationConsumed;
  hs = h;
  return out;
}

namespace {
// The initiator sends with the first KDF output and receives with the second.
void deriveKeys(const Key& chainKey, bool initiator, SessionKeys& keys) {
  Key a, b;
  kdf(&a, &b, nullptr, chainKey, {});
  keys.send = initiator ? a : b;
  keys.receive = initiator ? b : a;
  secureZero(a.data(), a.size());
  secureZero(b.data(), b.size());
}
}  // namespace

// Needs the state left by consumeInitiation and moves it on, so one initiation yields at most one
// response. A failed DH clears `hs`, and `keys` is written only on success.
bool createResponse(std::uint8_t* msg, Handshake& hs, const Key& psk, std::uint32_t localIndex,
                    SessionKeys& keys, const Key* ephemeral) {
  if (hs.state != Handshake::State::kInitiationConsumed) return false;
  Scratch s;
  std::memset(msg, 0, kResponseSize);
  msg[0] = kResponse;
  putLe32(msg + 4, localIndex);
  putLe32(msg + 8, hs.remoteIndex);
  hs.localEphemeral = ephemeral ? *ephemeral : generatePrivateKey();
  Key ephPub = derivePublicKey(hs.localEphemeral);
  std::memcpy(msg + 12, ephPub.data(), 32);
  kdf(&hs.chainKey, nullptr, nullptr, hs.chainKey, ephPub);
  mixHash(hs.hash, ephPub);

  if (!x25519(s.a, hs.localEphemeral, hs.remoteEphemeral)) return fail(hs);
  kdf(&hs.chainKey, nullptr, nullptr, hs.chainKey, s.a);
  if (!x25519(s.a, hs.localEphemeral, hs.remoteStatic)) return fail(hs);
  kdf(&hs.chainKey, nullptr, nullptr, hs.chainKey, s.a);
  // The preshared key enters here, giving a new chaining key, a value for the transcript and the
  // key for the empty payload.
  kdf(&hs.chainKey, &s.b, &s.c, hs.chainKey, psk);
  mixHash(hs.hash, s.b);
  // Sealing nothing leaves just the 16-byte tag at 44 to 59, right before mac1.
  aeadSeal(msg + 44, s.c, 0, {}, hs.hash);
  mixHash(hs.hash, Bytes(msg + 44, 16));

  deriveKeys(hs.chainKey, false, keys);
  hs.localIndex = localIndex;
  hs.state = Handshake::State::kResponseCreated;
  return true;
}

bool consumeResponse(const std::uint8_t* msg, Handshake& hs, const StaticIdentity& self,
                     const Key& peerPublic, const Key& psk, SessionKeys& keys) {
  if (hs.state != Handshake::State::kInitiationCreated || msg[0] != kResponse || !self.present)
    return false;
  (void)peerPublic;
  Scratch s;
  // Working on copies keeps `hs` usable when a response fails to verify, so the genuine one can
  // still be accepted later.
  Key chainKey = hs.chainKey, hash = hs.hash, ephemeral;
  std::memcpy(ephemeral.data(), msg + 12, 32);
  kdf(&chainKey, nullptr, nullptr, chainKey, ephemeral);
  mixHash(hash, ephemeral);
  // Failures are carried in `ok` rather than returned, so that the wipes at the end are reached on
  // every path.
  bool ok = x25519(s.a, hs.localEphemeral, ephemeral);
  if (ok) {
    kdf(&chainKey, nullptr, nullptr, chainKey, s.a);
    ok = x25519(s.a, self.privateKey, ephemeral);
  }
  if (ok) {
    kdf(&chainKey, nullptr, nullptr, chainKey, s.a);
    kdf(&chainKey, &s.b, &s.c, chainKey, psk);
    mixHash(hash, s.b);
    std::uint8_t empty[1];
    ok = aeadOpen(empty, s.c, 0, Bytes(msg + 44, 16), hash);
  }
  if (ok) {
    // On success `hs` stays in kInitiationCreated with its secrets, so clearing it is left to the
    // caller.
    deriveKeys(chainKey, true, keys);
    hs.remoteIndex = getLe32(msg + 4);
  }
  secureZero(chainKey.data(), chainKey.size());
  secureZero(hash.data(), hash.size());
  return ok;
}

}  // namespace korvane::engine
