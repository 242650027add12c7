// Cuts STUN messages and ChannelData out of the bytes read from a TCP stream to a relay, in a
// buffer of fixed size: a frame larger than the bound, or bytes that cannot start a frame, put
// the deframer in a failed state for good (the connection is then closed, never resynchronised
// by guessing). Not thread-safe: the connection's reader owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace korvane::reach {

// The largest frame either kind can be: a STUN header and the largest length a multiple of four
// allows (65532), which is more than ChannelData padded (4 + 65536).
inline constexpr std::size_t kMaxStreamFrame = 20 + 65532;

class StreamDeframer {
 public:
  using OnFrame = std::function<void(std::span<const std::uint8_t> frame)>;

  // Frames longer than `maxFrame` (at most kMaxStreamFrame) are refused.
  explicit StreamDeframer(std::size_t maxFrame = kMaxStreamFrame);

  // Takes `bytes` as the next part of the stream and hands every frame that is now complete to
  // `onFrame` (the span lives until onFrame returns). After an error nothing more is taken and
  // the same error comes back; the frames before the fault have been handed on.
  Status push(std::span<const std::uint8_t> bytes, const OnFrame& onFrame);

  // Bytes held of a frame not yet complete.
  std::size_t buffered() const { return size_; }
  bool failed() const { return failure_.has_value(); }

 private:
  Status cut(const OnFrame& onFrame);

  std::size_t maxFrame_;
  std::vector<std::uint8_t> buffer_;  // maxFrame_ bytes, allocated once
  std::size_t size_ = 0;
  std::optional<Error> failure_;
};

}  // namespace korvane::reach
