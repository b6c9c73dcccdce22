#pragma once

// The frame every message travels in:
//   offset 0      4 bytes  H, byte length of the encoded Header, big-endian
//   offset 4      H bytes  Header {type, version = 1, length = B}
//   offset 4 + H  B bytes  the body record named by type
// Decoding never reads past its input and never allocates a claimed length
// before the bytes are there: lengths above the limits are errors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include "tolvar/base/result.h"
#include "tolvar/proto/tolvar.pb.h"

namespace tolvar::wire {

inline constexpr size_t kPreHeaderSize = 4;
inline constexpr uint32_t kFrameVersion = 1;

// The text of every protobuf decoding failure: the runtime gives no detail.
inline constexpr std::string_view kDecodeErrorText = "proto: cannot parse invalid wire-format data";

struct FrameLimits {
  uint32_t maxHeaderBytes = 64 * 1024;
  uint32_t maxBodyBytes = 16 * 1024 * 1024;
};

struct Frame {
  Header header;
  std::string body;
};

uint32_t readPreHeader(std::span<const uint8_t, kPreHeaderSize> bytes) noexcept;
void writePreHeader(uint32_t headerLength, std::span<uint8_t, kPreHeaderSize> out) noexcept;

// The whole frame for a body of the given type, ready for one write.
std::string encodeFrame(MessageType type, std::string_view body);
// The same with the body encoded from a record.
Result<std::string> encodeFrame(MessageType type, const google::protobuf::MessageLite& body);

Result<Header> decodeHeader(std::string_view bytes);
// Errors for header or body lengths over the limits, with clear texts.
Status checkHeaderLength(uint32_t headerLength, const FrameLimits& limits);
Status checkBodyLength(uint32_t bodyLength, const FrameLimits& limits);

// Decodes a body record; the error text is kDecodeErrorText.
Status decodeBody(std::string_view bytes, google::protobuf::MessageLite& record);

// Decodes the one frame that `bytes` holds from its first byte. Bytes after
// the frame are not examined; `consumed` (if given) receives the frame's size.
Result<Frame> decodeFrame(std::string_view bytes, const FrameLimits& limits = {}, size_t* consumed = nullptr);

// Incremental decoding from a byte stream: feed bytes as they arrive, then
// take complete frames with next(). After an error the decoder stays failed
// (a stream with a bad frame cannot be resynchronised).
class FrameDecoder {
 public:
  explicit FrameDecoder(FrameLimits limits = {}) : limits_(limits) {}

  void feed(std::string_view bytes);
  void feed(std::span<const uint8_t> bytes) {
    feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // A complete frame, nothing yet (std::nullopt), or the stream's error.
  Result<std::optional<Frame>> next();

  // Bytes fed but not yet returned as frames.
  size_t buffered() const noexcept { return buffer_.size() - offset_; }

 private:
  FrameLimits limits_;
  std::string buffer_;
  size_t offset_ = 0;
  std::optional<Error> failure_;
};

}  // namespace tolvar::wire
