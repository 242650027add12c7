// TURN ChannelData: the four-byte framing (channel number, length) that carries a peer's
// datagram through a relay's channel, and cutting STUN and ChannelData frames out of a TCP
// stream to the relay. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace korvane::reach {

inline constexpr std::size_t kChannelDataHeaderSize = 4;

struct ChannelData {
  std::uint16_t channel = 0;
  std::span<const std::uint8_t> data;  // points into the bytes given to parseChannelData
};

// Reads one ChannelData message: channel 0x4000-0x7FFF (older relays use the whole range) and
// a length that fits. Over UDP the padding is optional; `stream` (TCP) requires it, so that
// the next frame starts where it should. Errors start with "channel data: ".
Result<ChannelData> parseChannelData(std::span<const std::uint8_t> bytes, bool stream = false);

// The ChannelData message for `data` on `channel`, padded to four bytes when `stream` (TCP).
// Fails for a channel outside 0x4000-0x7FFF or data over 65535 bytes.
Result<std::vector<std::uint8_t>> encodeChannelData(std::uint16_t channel, std::span<const std::uint8_t> data,
                                                    bool stream = false);

// How long the frame at the start of `buffered` (bytes read from a TCP stream to a relay) is:
// a STUN message (20-byte header plus its length) or a ChannelData message padded to four.
// nullopt: more bytes are needed to tell. An error: the stream is out of step (neither kind can
// start here) and the connection cannot be trusted further.
Result<std::optional<std::size_t>> streamFrameSize(std::span<const std::uint8_t> buffered);

}  // namespace korvane::reach
