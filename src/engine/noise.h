// The Noise IKpsk2 handshake of WireGuard: building and consuming initiation and response
// messages and deriving the transport keys. Pure functions over caller-owned state; the
// caller serialises access to one Handshake.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/time.h"
#include "engine/crypto.h"

namespace korvane::engine {

using Timestamp = std::array<std::uint8_t, 12>;

// TAI64N of `t`, its nanoseconds rounded down so the timing of the clock does not leak.
Timestamp tai64n(Time t);
// Timestamps are coarsened to this (about 16 ms) so they tell nothing precise about the clock.
inline constexpr Duration kTimestampResolution{1 << 24};

struct StaticIdentity {
  Key privateKey{};
  Key publicKey{};
  bool present = false;
};

struct Handshake {
  enum class State { kNone, kInitiationCreated, kInitiationConsumed, kResponseCreated };
  State state = State::kNone;
  Key hash{};
  Key chainKey{};
  Key localEphemeral{};   // private
  Key remoteEphemeral{};  // public
  Key remoteStatic{};     // the initiator's, on the responder side
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  void clear();
};

struct SessionKeys {
  Key send{};
  Key receive{};
  void clear();
};

// Initiator: writes the 148-byte initiation (mac fields left zero) and moves `hs` to
// kInitiationCreated. False when the static-static DH fails (a low-order peer key).
// `ephemeral` fixes the ephemeral private key (known-answer tests); null draws a fresh one.
bool createInitiation(std::uint8_t* msg, Handshake& hs, const StaticIdentity& self,
                      const Key& peerPublic, std::uint32_t localIndex, Time now,
                      const Key* ephemeral = nullptr);

// Responder, first half: decrypts the initiator's static key and timestamp with our own
// identity alone. On success `hs` holds the consumed state (kInitiationConsumed).
struct ConsumedInitiation {
  Key peerPublic{};
  Timestamp timestamp{};
};
std::optional<ConsumedInitiation> consumeInitiation(const std::uint8_t* msg, Handshake& hs,
                                                    const StaticIdentity& self);

// Responder: writes the 92-byte response for a consumed initiation and derives the keys.
bool createResponse(std::uint8_t* msg, Handshake& hs, const Key& psk, std::uint32_t localIndex,
                    SessionKeys& keys, const Key* ephemeral = nullptr);

// Initiator: consumes a response to `hs` (kInitiationCreated) and derives the keys.
bool consumeResponse(const std::uint8_t* msg, Handshake& hs, const StaticIdentity& self,
                     const Key& peerPublic, const Key& psk, SessionKeys& keys);

}  // namespace korvane::engine
