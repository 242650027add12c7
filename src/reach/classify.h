// Telling apart the three kinds of datagram that share the WireGuard socket: STUN messages,
// TURN ChannelData and WireGuard. Header-only, so that the engine's binding can sort what it
// receives without linking the codecs. Pure function; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane::reach {

enum class DatagramKind { wireguard, stun, channelData };

// STUN: the first two bits are zero, bytes 4-7 hold the magic cookie and the length field
// counts exactly the bytes after the 20-byte header. A WireGuard message can never pass this:
// its bytes 2-3 are always zero, which would make a STUN message of 20 bytes, and no WireGuard
// message is that short. ChannelData: a first byte of 0x40-0x7F (no WireGuard message type) and
// a length that fits in what arrived, padding to four bytes at most. Anything else is left to
// WireGuard, which drops what it does not know.
inline DatagramKind classifyDatagram(std::span<const std::uint8_t> d) {
  if (d.size() >= 20 && (d[0] & 0xC0) == 0 && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 && d[7] == 0x42) {
    const std::size_t length = (std::size_t{d[2]} << 8) | d[3];
    if (length % 4 == 0 && length + 20 == d.size()) return DatagramKind::stun;
  }
  if (d.size() >= 4 && d[0] >= 0x40 && d[0] <= 0x7F) {
    const std::size_t length = (std::size_t{d[2]} << 8) | d[3];
    if (length + 4 <= d.size() && d.size() <= ((length + 3) & ~std::size_t{3}) + 4) {
      return DatagramKind::channelData;
    }
  }
  return DatagramKind::wireguard;
}

}  // namespace korvane::reach
