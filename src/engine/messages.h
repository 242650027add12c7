// Wire layout of the four WireGuard message types and the protocol's constants.
// Constants and inline helpers only; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvane::engine {

// The value is the first byte of a message and tells the receiver which layout follows.
enum MessageType : std::uint8_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
// The 16 bytes added are the authentication tag, so an empty packet (a keepalive) takes 32 bytes.
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + 16;
// Offsets of mac1 within the handshake messages; mac2 follows it.
inline constexpr std::size_t kInitiationMac1 = 116;
// Both offsets leave 32 bytes to the end of their message, room for two 16-byte macs: 148 - 116
// and 92 - 60.
inline constexpr std::size_t kResponseMac1 = 60;

using std::chrono::milliseconds;
using std::chrono::seconds;
inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
// 2^64 - 1 - 2^13, which stops short of the point where the 64-bit counter would wrap and repeat a
// nonce.
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);
inline constexpr seconds kRekeyAfterTime{120};
inline constexpr seconds kRejectAfterTime{180};
inline constexpr seconds kRekeyAttemptTime{90};
inline constexpr seconds kRekeyTimeout{5};
inline constexpr seconds kKeepaliveTimeout{10};
inline constexpr seconds kCookieRefreshTime{120};
inline constexpr milliseconds kHandshakeInitiationRate{20};
// 90 s / 5 s = 18 attempts; changing either duration changes this count.
inline constexpr int kMaxHandshakeAttempts = int(kRekeyAttemptTime / kRekeyTimeout);
inline constexpr std::size_t kMaxStagedPackets = 128;

// Shifting bytes out keeps the wire order little-endian on any host and needs no alignment:
// 0x01020304 is stored as 04 03 02 01.
inline void putLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline std::uint32_t getLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline void putLe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline std::uint64_t getLe64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Starts from the highest byte so that p[0] ends up lowest.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace korvane::engine
