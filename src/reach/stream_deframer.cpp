#include "reach/stream_deframer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "reach/channel_data.h"

namespace korvane::reach {

StreamDeframer::StreamDeframer(std::size_t maxFrame)
    : maxFrame_(std::clamp<std::size_t>(maxFrame, kChannelDataHeaderSize, kMaxStreamFrame)), buffer_(maxFrame_) {}

Status StreamDeframer::push(std::span<const std::uint8_t> bytes, const OnFrame& onFrame) {
  if (failure_) return std::unexpected(*failure_);
  // The buffer never holds more than one frame in the making: each round fills it as far as
  // it goes and cuts what is complete, so a long read costs no more memory than a short one.
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), buffer_.size() - size_);
    std::memcpy(buffer_.data() + size_, bytes.data(), take);
    size_ += take;
    bytes = bytes.subspan(take);
    if (Status s = cut(onFrame); !s) return s;
  }
  return {};
}

Status StreamDeframer::cut(const OnFrame& onFrame) {
  std::size_t at = 0;
  for (;;) {
    const auto rest = std::span<const std::uint8_t>(buffer_.data() + at, size_ - at);
    auto size = streamFrameSize(rest);
    if (!size) {
      failure_ = size.error();
      break;
    }
    if (!*size) break;
    if (**size > maxFrame_) {
      failure_ = Error("relay stream: a frame of " + std::to_string(**size) + " bytes, over the limit of " +
                       std::to_string(maxFrame_));
      break;
    }
    if (**size > rest.size()) break;
    onFrame(rest.first(**size));
    at += **size;
  }
  if (at > 0) {
    std::memmove(buffer_.data(), buffer_.data() + at, size_ - at);
    size_ -= at;
  }
  if (failure_) return std::unexpected(*failure_);
  return {};
}

}  // namespace korvane::reach
