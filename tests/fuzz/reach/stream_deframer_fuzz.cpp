// Arbitrary bytes as a relay's TCP stream might carry them, cut into reads of sizes the input
// itself chooses: every frame handed on is whole (its size is what its header says and within
// the bound), the frames are the stream's bytes in order, and what is held never exceeds one
// frame. A second deframer with a small bound sees the same bytes and must fail wherever a
// frame over its bound begins, never hand one on.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "reach/channel_data.h"
#include "reach/stream_deframer.h"

using namespace korvane::reach;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets the read size (1 to 256 bytes), the rest is the stream.
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  for (std::size_t bound : {kMaxStreamFrame, std::size_t{64}}) {
    StreamDeframer d(bound);
    std::size_t consumed = 0;  // bytes of the stream handed on as frames
    bool ok = true;
    const auto check = [&](std::span<const std::uint8_t> frame) {
      auto expected = streamFrameSize(frame);
      if (!expected || !*expected || **expected != frame.size() || frame.size() > bound) __builtin_trap();
      if (consumed + frame.size() > stream.size() ||
          std::memcmp(frame.data(), stream.data() + consumed, frame.size()) != 0) {
        __builtin_trap();
      }
      consumed += frame.size();
    };
    for (std::size_t at = 0; at < stream.size() && ok; at += piece) {
      const auto part = stream.subspan(at, std::min(piece, stream.size() - at));
      ok = bool(d.push(part, check));
      if (d.buffered() > bound) __builtin_trap();
    }
    if (ok && consumed + d.buffered() != stream.size()) __builtin_trap();
    if (!ok && !d.failed()) __builtin_trap();
  }
  return 0;
}
