/*
 * Checks, builds and measures ChannelData frames. parseChannelData and encodeChannelData keep to
 * the same channel range and the same padding rule, which comes from padded(). streamFrameSize
 * looks only at the first bytes of a TCP buffer to tell how long the frame is; the caller collects
 * that many bytes before parsing them.
 */
#include "reach/channel_data.h"

#include <string>

#include "reach/stun.h"
#include "reach/wire.h"

namespace korvane::reach {
namespace {

constexpr std::uint16_t kLowestChannel = 0x4000;
constexpr std::uint16_t kHighestChannel = 0x7FFF;

using wire::hex16;

// Rounds up to a multiple of 4: 5 gives 8, 4 stays 4.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

}  // namespace

Result<ChannelData> parseChannelData(std::span<const std::uint8_t> bytes, bool stream) {
  if (bytes.size() < kChannelDataHeaderSize) {
    return err("channel data: " + std::to_string(bytes.size()) + " bytes are shorter than the 4-byte header");
  }
  const auto channel = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
  if (channel < kLowestChannel || channel > kHighestChannel) {
    return err("channel data: channel " + hex16(channel) + " is not from 0x4000 to 0x7FFF");
  }
  const std::size_t length = (std::size_t{bytes[2]} << 8) | bytes[3];
  const std::size_t body = bytes.size() - kChannelDataHeaderSize;
  if (length > body) {
    return err("channel data: length " + std::to_string(length) + " runs past the " + std::to_string(body) +
               " bytes that came");
  }
  // For a length of 1, a stream must bring exactly 4 bytes after the header, while a datagram may
  // bring 1 to 4. Fewer than the length was refused above.
  if (stream ? body != padded(length) : body > padded(length)) {
    return err("channel data: " + std::to_string(body) + " bytes follow a length of " + std::to_string(length));
  }
  // The view stops at length, so padding is never handed on as data.
  return ChannelData{channel, bytes.subspan(kChannelDataHeaderSize, length)};
}

Result<std::vector<std::uint8_t>> encodeChannelData(std::uint16_t channel, std::span<const std::uint8_t> data,
                                                    bool stream) {
  if (channel < kLowestChannel || channel > kHighestChannel) {
    return err("channel data: channel " + hex16(channel) + " is not from 0x4000 to 0x7FFF");
  }
  if (data.size() > 0xFFFF) {
    return err("channel data: " + std::to_string(data.size()) + " bytes do not fit in one message");
  }
  std::vector<std::uint8_t> out;
  out.reserve(kChannelDataHeaderSize + padded(data.size()));
  out.push_back(static_cast<std::uint8_t>(channel >> 8));
  out.push_back(static_cast<std::uint8_t>(channel));
  out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  // The header keeps the unpadded length, which lets the receiver drop these zero bytes again.
  if (stream) out.resize(kChannelDataHeaderSize + padded(data.size()), 0);
  return out;
}

Result<std::optional<std::size_t>> streamFrameSize(std::span<const std::uint8_t> buffered) {
  if (buffered.empty()) return std::optional<std::size_t>{};
  // The top two bits tell the kinds apart: 01 covers first bytes 0x40 to 0x7F, the channel range,
  // and 00 is STUN.
  const std::uint8_t top = buffered[0] >> 6;
  if (top == 1) {
    if (buffered.size() < kChannelDataHeaderSize) return std::optional<std::size_t>{};
    const std::size_t length = (std::size_t{buffered[2]} << 8) | buffered[3];
    return std::optional<std::size_t>{kChannelDataHeaderSize + padded(length)};
  }
  if (top != 0) return err("relay stream: a frame starts with neither STUN nor ChannelData");
  // All 20 header bytes are awaited although the length is in bytes 2 and 3, since the cookie is
  // checked before the length is used.
  if (buffered.size() < kStunHeaderSize) return std::optional<std::size_t>{};
  if (buffered[4] != 0x21 || buffered[5] != 0x12 || buffered[6] != 0xA4 || buffered[7] != 0x42) {
    return err("relay stream: a STUN frame without the magic cookie");
  }
  const std::size_t length = (std::size_t{buffered[2]} << 8) | buffered[3];
  if (length % 4 != 0) return err("relay stream: a STUN frame whose length is not a multiple of 4");
  return std::optional<std::size_t>{kStunHeaderSize + length};
}

}  // namespace korvane::reach
