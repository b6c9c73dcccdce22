/*
 * Checks the framing of messages: a four-byte big-endian header length, a protobuf header with
 * type, version and body length, then the body. decodeFrame takes one frame from a complete
 * buffer, while FrameDecoder collects pieces through feed() and gives frames out through next().
 * The bad inputs make sure that limits hold against the lengths a peer claims, before the bytes
 * behind them have arrived.
 */
#include <gtest/gtest.h>

#include "tolvar/wire/frame.h"

namespace tolvar::wire {
namespace {

using namespace std::string_literals;

// Nine bytes once encoded: a tag, the length 7 and the seven letters. The limits and expected
// errors below count on that.
std::string successBody() {
  IpcResponse r;
  r.set_response("success");
  return r.SerializeAsString();
}

TEST(Frame, EncodesTheIpcAckAndStopFrames) {
  // The header takes 6 bytes: type 0x12, version 1 and body length 9. The s suffix keeps the zero
  // bytes, at which a plain C string would end.
  EXPECT_EQ(encodeFrame(IPC_ACK, successBody()), "\x00\x00\x00\x06\x08\x12\x10\x01\x18\x09\x0a\x07success"s);
  // A body length of zero is not encoded, which leaves a header of 4 bytes.
  EXPECT_EQ(encodeFrame(IPC_STOP, ""), "\x00\x00\x00\x04\x08\x11\x10\x01"s);
}

TEST(Frame, DecodesOneWholeFrameAndReportsItsSize) {
  const std::string frame = encodeFrame(IPC_ACK, successBody());
  size_t consumed = 0;
  // Bytes after the frame are no error; the consumed count tells the caller where the next frame
  // would begin.
  auto decoded = decodeFrame(frame + "trailing", {}, &consumed);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->header.type(), IPC_ACK);
  EXPECT_EQ(decoded->body, successBody());
  EXPECT_EQ(consumed, frame.size());
}

TEST(Frame, RejectsBadFramesWithoutReadingPastThem) {
  const std::string ack = encodeFrame(IPC_ACK, successBody());
  // The ack's 6-byte header passes this limit and its 9-byte body does not, so the same frame
  // reaches the body check.
  FrameLimits small{.maxHeaderBytes = 16, .maxBodyBytes = 4};
  const struct {
    const char* what;
    std::string bytes;
    FrameLimits limits;
    const char* error;
  } cases[] = {
      {"empty", "", {}, "frame is truncated"},
      {"short pre-header", "\x00\x00"s, {}, "frame is truncated"},
      {"header cut", ack.substr(0, 7), {}, "frame is truncated"},
      {"body cut", ack.substr(0, ack.size() - 1), {}, "frame is truncated"},
      {"header over limit", "\x00\x00\x00\x11"s + std::string(17, '\0'), small,
       "frame header of 17 bytes exceeds the limit of 16 bytes"},
      {"huge header claim", "\xff\xff\xff\xff"s, {}, "frame header of 4294967295 bytes exceeds the limit of 65536 bytes"},
      {"body over limit", ack, small, "frame body of 9 bytes exceeds the limit of 4 bytes"},
      {"huge body claim", "\x00\x00\x00\x0a\x08\x0b\x10\x01\x18\xff\xff\xff\xff\x0f"s, {}, "frame body of 4294967295 bytes exceeds the limit of 16777216 bytes"},
      {"undecodable header", "\x00\x00\x00\x01\x0f"s, {}, "proto: cannot parse invalid wire-format data"},
  };
  // The huge claims come with none of the bytes they announce, yet must report the limit and not
  // truncation: the limit is checked first.
  for (const auto& c : cases) {
    auto decoded = decodeFrame(c.bytes, c.limits);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().text(), c.error) << c.what;
  }
}

TEST(FrameDecoder, AssemblesFramesFromAnyPieces) {
  const std::string stream = encodeFrame(IPC_STOP, "") + encodeFrame(IPC_ACK, successBody()) +
                             encodeFrame(RTC_OFFER, "") + encodeFrame(DATA, std::string(1000, 'x'));
  // Pieces of one byte split every field, while the whole stream at once leaves four frames in the
  // buffer after a single feed().
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    FrameDecoder decoder;
    std::vector<Frame> frames;
    for (size_t at = 0; at < stream.size(); at += piece) {
      decoder.feed(std::string_view(stream).substr(at, piece));
      for (;;) {
        auto next = decoder.next();
        ASSERT_TRUE(next) << next.error().text();
        // An empty optional means that more bytes are needed; a bad frame would have been an error
        // one level up. Draining until then matters because one piece can complete several frames.
        if (!*next) break;
        frames.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(frames.size(), 4u) << "piece " << piece;
    EXPECT_EQ(frames[0].header.type(), IPC_STOP);
    EXPECT_EQ(frames[1].body, successBody());
    EXPECT_EQ(frames[2].header.type(), RTC_OFFER);
    EXPECT_EQ(frames[2].header.version(), 1u);
    EXPECT_EQ(frames[3].body, std::string(1000, 'x'));
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

TEST(FrameDecoder, StaysFailedAfterABadFrameAndFreesItsBuffer) {
  FrameDecoder decoder(FrameLimits{.maxHeaderBytes = 64, .maxBodyBytes = 8});
  decoder.feed(encodeFrame(IPC_ACK, successBody()));  // body of 9 bytes
  auto first = decoder.next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "frame body of 9 bytes exceeds the limit of 8 bytes");
  EXPECT_EQ(decoder.buffered(), 0u);
  // A good frame fed after the failure is neither decoded nor kept, so a failed decoder's buffer
  // cannot grow.
  decoder.feed(encodeFrame(IPC_STOP, ""));
  EXPECT_FALSE(decoder.next());
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(FrameDecoder, WaitsForAClaimedBodyWithoutAllocatingIt) {
  FrameDecoder decoder;
  // A header that claims 16 MiB of body, then only a few bytes of it.
  Header h;
  h.set_type(DATA);
  h.set_version(1);
  // Exactly the default body limit of 16777216 bytes, so the claim is accepted and the decoder has
  // to wait for the body.
  h.set_length(16 * 1024 * 1024);
  const std::string header = h.SerializeAsString();
  // The header is only a few bytes long, so its length fits the last of the four length bytes.
  std::string bytes = "\x00\x00\x00"s + static_cast<char>(header.size()) + header + "abc";
  decoder.feed(bytes);
  auto next = decoder.next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  // Only the bytes that were fed are held: the length prefix, the header and "abc".
  EXPECT_EQ(decoder.buffered(), bytes.size());
}

}  // namespace
}  // namespace tolvar::wire
