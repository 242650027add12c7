// What one datagram on the engine's UDP socket is: WireGuard, STUN, or TURN ChannelData, which
// share the socket so that what STUN learns and what a relay carries use WireGuard's own NAT
// mapping. A pure function of the bytes; thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace korvane::engine {

enum class DatagramKind { wireguard, stun, channelData };

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderSize = 20;
inline constexpr std::size_t kChannelDataHeaderSize = 4;

// The three kinds cannot be confused: a WireGuard message has zeros in bytes 1-3 and a type
// of 1-4, so a STUN length of 0 (a 20-byte datagram, which no WireGuard message is) and a
// first byte of 0x40 or more are out of its reach. Anything that is neither STUN nor
// ChannelData is called WireGuard here; the WireGuard path decides whether it is any good.
inline DatagramKind classifyDatagram(std::span<const std::uint8_t> d) {
  if (d.size() >= kStunHeaderSize && (d[0] & 0xC0) == 0 && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 &&
      d[7] == 0x42 && (std::size_t(d[2]) << 8 | d[3]) == d.size() - kStunHeaderSize)
    return DatagramKind::stun;
  if (d.size() >= kChannelDataHeaderSize && d[0] >= 0x40 && d[0] <= 0x7F &&
      (std::size_t(d[2]) << 8 | d[3]) <= d.size() - kChannelDataHeaderSize)
    return DatagramKind::channelData;
  return DatagramKind::wireguard;
}

}  // namespace korvane::engine
