/*
 * Exercises the deframer with streams assembled from the project's own STUN and ChannelData
 * encoders, so the expected frames are known byte for byte. The tests push a stream in pieces of
 * several sizes, hold a frame back by one byte, put bad bytes between good frames, and send frames
 * close to the size bound. Callbacks that need the bytes later copy them into a vector, because
 * the span handed to them ends with the call.
 */
#include "reach/stream_deframer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reach/channel_data.h"
#include "reach/stun.h"

namespace korvane::reach {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A STUN request, ChannelData of odd and even lengths (padded as on a stream) and an empty one.
std::vector<Bytes> someFrames() {
  // With stream padding the five data bytes take 4 + 8 = 12 bytes, so a deframer that ignored
  // padding would lose step at the next frame.
  const Bytes odd = {1, 2, 3, 4, 5};
  const Bytes big(1400, 0xAB);
  return {*bindingRequest(newTransactionId()), *encodeChannelData(0x4000, odd, true),
          *encodeChannelData(0x4FFF, big, true), *encodeChannelData(0x4001, {}, true),
          *allocateRequest(newTransactionId(), nullptr)};
}

TEST(StreamDeframer, FramesComeOutWholeHoweverTheStreamIsCut) {
  const auto frames = someFrames();
  const Bytes stream = concat(frames);
  // Pieces of 1 and 3 bytes split even a 4-byte ChannelData header, while the last size delivers
  // the whole stream in one push.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{64}, stream.size()}) {
    StreamDeframer d;
    std::vector<Bytes> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const auto part = std::span(stream).subspan(at, std::min(piece, stream.size() - at));
      ASSERT_TRUE(d.push(part, [&](std::span<const std::uint8_t> f) { got.emplace_back(f.begin(), f.end()); }));
    }
    EXPECT_EQ(got, frames) << "in pieces of " << piece;
    EXPECT_EQ(d.buffered(), 0u);
  }
}

TEST(StreamDeframer, AFrameInTheMakingIsHeldUntilItsLastByte) {
  const Bytes frame = *encodeChannelData(0x4000, Bytes(100, 7), true);
  StreamDeframer d;
  int seen = 0;
  const auto count = [&](std::span<const std::uint8_t>) { ++seen; };
  // All but the last byte: the size is already known from the header, yet nothing may be handed
  // on.
  ASSERT_TRUE(d.push(std::span(frame).first(frame.size() - 1), count));
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(d.buffered(), frame.size() - 1);
  ASSERT_TRUE(d.push(std::span(frame).last(1), count));
  EXPECT_EQ(seen, 1);
}

// What puts the stream out of step, after a good frame that still comes out first. Once
// failed, nothing more is taken.
TEST(StreamDeframer, BytesThatStartNoFrameOrAFrameTooLargeEndTheStream) {
  Bytes stunNoCookie = *bindingRequest(newTransactionId());
  // Byte 4 is the first byte of the magic cookie.
  stunNoCookie[4] = 0;
  Bytes stunOddLength = *bindingRequest(newTransactionId());
  // Byte 3 is the low byte of the header's length.
  stunOddLength[3] = 2;
  const struct {
    const char* name;
    Bytes bad;
    std::size_t maxFrame;
    const char* says;
  } cases[] = {
      {"a first byte of 0x80", {0x80, 0, 0, 0}, kMaxStreamFrame, "neither STUN nor ChannelData"},
      {"a first byte of 0xC0", {0xC0, 1, 2, 3}, kMaxStreamFrame, "neither STUN nor ChannelData"},
      {"STUN without the cookie", stunNoCookie, kMaxStreamFrame, "magic cookie"},
      {"STUN of a length not a multiple of 4", stunOddLength, kMaxStreamFrame, "multiple of 4"},
      {"ChannelData over the limit", {0x40, 0x00, 0x04, 0x00}, 512, "over the limit of 512"},
      {"STUN over the limit", {0x00, 0x01, 0x08, 0x00, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       1024, "over the limit of 1024"},
  };
  const Bytes good = *encodeChannelData(0x4000, Bytes{9, 9}, true);
  for (const auto& c : cases) {
    StreamDeframer d(c.maxFrame);
    std::vector<Bytes> got;
    const auto take = [&](std::span<const std::uint8_t> f) { got.emplace_back(f.begin(), f.end()); };
    // The trailing good frame must not come out: it shows that the deframer does not look for a
    // new start after a fault.
    auto s = d.push(concat({good, c.bad, good}), take);
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().message().find(c.says), std::string::npos) << c.name << ": " << s.error().message();
    EXPECT_EQ(got, std::vector<Bytes>{good}) << c.name;
    EXPECT_TRUE(d.failed());
    // Even a well-formed frame is refused now, and the callback is not run again.
    EXPECT_FALSE(d.push(good, take)) << c.name;
    EXPECT_EQ(got.size(), 1u) << c.name;
  }
}

TEST(StreamDeframer, TheLargestFramesFitAndMemoryStaysWithinOneFrame) {
  // 65535 bytes pad to 65536, so the frame is 65540 bytes, just under the 65552 of
  // kMaxStreamFrame.
  const Bytes data(65535, 1);
  const Bytes frame = *encodeChannelData(0x4000, data, true);
  StreamDeframer d;
  int seen = 0;
  // Three of them in one push, much more than the buffer holds at once.
  ASSERT_TRUE(d.push(concat({frame, frame, frame}), [&](std::span<const std::uint8_t> f) {
    EXPECT_EQ(f.size(), frame.size());
    ++seen;
  }));
  EXPECT_EQ(seen, 3);
  EXPECT_LE(d.buffered(), kMaxStreamFrame);
}

}  // namespace
}  // namespace korvane::reach
