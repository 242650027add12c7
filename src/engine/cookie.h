// The cookie mechanism of WireGuard's handshake: mac1 and mac2 on handshake messages,
// cookie replies under load (XChaCha20-Poly1305), and the initiator's remembered cookie.
// Not thread-safe: the device guards the checker, a peer's lock guards its generator.
#pragma once

#include <array>
#include <cstdint>

#include "base/time.h"
#include "engine/crypto.h"
#include "engine/ip.h"

namespace korvane::engine {

// The receiving side, keyed by our own public key.
class CookieChecker {
 public:
  void init(const Key& ownPublic);
  // mac1 of a handshake message of `size` bytes whose mac1 sits at `mac1Offset`.
  bool checkMac1(const std::uint8_t* msg, std::size_t mac1Offset) const;
  // mac2 under load: the cookie of `source` must have signed the message.
  bool checkMac2(const std::uint8_t* msg, std::size_t mac1Offset, const Endpoint& source, Time now);
  // Writes the 64-byte cookie reply for a message carrying `mac1` from `source`.
  void createReply(std::uint8_t* out, std::uint32_t receiverIndex, const std::uint8_t* mac1,
                   const Endpoint& source, Time now);

 private:
  void cookieFor(std::uint8_t out[16], const Endpoint& source, Time now);
  Key mac1Key_{};
  Key cookieKey_{};
  Key secret_{};
  Time secretTime_ = kZeroTime;
};

// The sending side for one peer, keyed by the peer's public key.
class CookieGenerator {
 public:
  void init(const Key& peerPublic);
  // Fills mac1 and, with a fresh cookie, mac2 of an outgoing handshake message.
  void addMacs(std::uint8_t* msg, std::size_t mac1Offset, Time now);
  // Takes the cookie out of a reply to our last message; false when it does not open.
  bool consumeReply(const std::uint8_t* reply, Time now);

 private:
  Key mac1Key_{};
  Key cookieKey_{};
  std::array<std::uint8_t, 16> lastMac1_{};
  bool haveLastMac1_ = false;
  std::array<std::uint8_t, 16> cookie_{};
  Time cookieTime_ = kZeroTime;
};

}  // namespace korvane::engine
