/*
 * Builds and parses length-prefixed frames, either from a whole buffer or piece by piece from a
 * stream. Both decoding paths go through peekFrame, which checks each claimed length against its
 * limit before waiting for or copying that many bytes. It reports an incomplete frame as an empty
 * Peek, which decodeFrame turns into an error and FrameDecoder::next into "nothing yet".
 * FrameDecoder keeps unread bytes in buffer_ from offset_ on, and its first error is stored and
 * returned by each later call.
 */
#include "tolvar/wire/frame.h"

#include <cstring>

namespace tolvar::wire {

uint32_t readPreHeader(std::span<const uint8_t, kPreHeaderSize> b) noexcept {
  // Widening before the shift keeps a first byte of 0x80 or more out of an int's sign bit. Bytes
  // 0, 0, 1, 2 read as 258.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void writePreHeader(uint32_t length, std::span<uint8_t, kPreHeaderSize> out) noexcept {
  out[0] = static_cast<uint8_t>(length >> 24);
  out[1] = static_cast<uint8_t>(length >> 16);
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
}

std::string encodeFrame(MessageType type, std::string_view body) {
  Header header;
  header.set_type(type);
  header.set_version(kFrameVersion);
  header.set_length(static_cast<uint32_t>(body.size()));
  // This call also caches the sizes that SerializeWithCachedSizesToArray relies on, so the header
  // must not change between the two.
  const size_t headerSize = header.ByteSizeLong();

  std::string frame(kPreHeaderSize + headerSize + body.size(), '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(frame.data());
  writePreHeader(static_cast<uint32_t>(headerSize), std::span<uint8_t, kPreHeaderSize>(bytes, kPreHeaderSize));
  header.SerializeWithCachedSizesToArray(bytes + kPreHeaderSize);
  if (!body.empty()) std::memcpy(bytes + kPreHeaderSize + headerSize, body.data(), body.size());
  return frame;
}

Result<std::string> encodeFrame(MessageType type, const google::protobuf::MessageLite& body) {
  std::string encoded;
  if (!body.SerializeToString(&encoded)) return Error("failed to encode message body");
  return encodeFrame(type, encoded);
}

Result<Header> decodeHeader(std::string_view bytes) {
  Header header;
  if (!header.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Error(std::string(kDecodeErrorText), Errc::invalid);
  }
  return header;
}

Status decodeBody(std::string_view bytes, google::protobuf::MessageLite& record) {
  // ParseFromArray takes an int, so a larger size would not survive the cast.
  if (bytes.size() > static_cast<size_t>(INT32_MAX) ||
      !record.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Error(std::string(kDecodeErrorText), Errc::invalid);
  }
  return success();
}

Status checkHeaderLength(uint32_t headerLength, const FrameLimits& limits) {
  if (headerLength > limits.maxHeaderBytes) {
    return errorf(Errc::invalid, "frame header of {} bytes exceeds the limit of {} bytes", headerLength,
                  limits.maxHeaderBytes);
  }
  return success();
}

Status checkBodyLength(uint32_t bodyLength, const FrameLimits& limits) {
  if (bodyLength > limits.maxBodyBytes) {
    return errorf(Errc::invalid, "frame body of {} bytes exceeds the limit of {} bytes", bodyLength,
                  limits.maxBodyBytes);
  }
  return success();
}

namespace {

// The outcome of looking at the start of a buffer: a frame, "need more
// bytes", or an error.
struct Peek {
  std::optional<Frame> frame;
  size_t size = 0;
};

Result<Peek> peekFrame(std::string_view bytes, const FrameLimits& limits) {
  if (bytes.size() < kPreHeaderSize) return Peek{};
  const uint32_t headerLength =
      readPreHeader(std::span<const uint8_t, kPreHeaderSize>(reinterpret_cast<const uint8_t*>(bytes.data()), 4));
  if (auto s = checkHeaderLength(headerLength, limits); !s) return std::move(s).error();
  // Subtracting from the size, already known to be at least 4, cannot wrap, while adding to a
  // claimed length might.
  if (bytes.size() - kPreHeaderSize < headerLength) return Peek{};

  auto header = decodeHeader(bytes.substr(kPreHeaderSize, headerLength));
  if (!header) return std::move(header).error();
  const uint32_t bodyLength = header->length();
  if (auto s = checkBodyLength(bodyLength, limits); !s) return std::move(s).error();
  const size_t bodyOffset = kPreHeaderSize + headerLength;
  if (bytes.size() - bodyOffset < bodyLength) return Peek{};

  Peek peek;
  // A 6-byte header and a 10-byte body give 4 + 6 + 10 = 20.
  peek.size = bodyOffset + bodyLength;
  peek.frame.emplace();
  peek.frame->header = std::move(*header);
  peek.frame->body.assign(bytes.substr(bodyOffset, bodyLength));
  return peek;
}

}  // namespace

Result<Frame> decodeFrame(std::string_view bytes, const FrameLimits& limits, size_t* consumed) {
  auto peek = peekFrame(bytes, limits);
  if (!peek) return std::move(peek).error();
  // No more bytes can follow here, so an incomplete frame is an error.
  if (!peek->frame) return Error("frame is truncated", Errc::invalid);
  if (consumed != nullptr) *consumed = peek->size;
  return std::move(*peek->frame);
}

void FrameDecoder::feed(std::string_view bytes) {
  if (failure_) return;
  // Drop what earlier frames used before growing, so a long-lived stream
  // holds at most one partial frame plus the latest read.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<Frame>> FrameDecoder::next() {
  if (failure_) return *failure_;
  auto peek = peekFrame(std::string_view(buffer_).substr(offset_), limits_);
  if (!peek) {
    // The error is kept before the buffer is released, since no later call reads those bytes.
    failure_ = peek.error();
    buffer_.clear();
    buffer_.shrink_to_fit();
    offset_ = 0;
    return *failure_;
  }
  // offset_ stays put, so the next call looks at the same frame start again with whatever was fed
  // since.
  if (!peek->frame) return std::optional<Frame>{};
  offset_ += peek->size;
  // Clearing is possible before the return because peekFrame copied the body out of buffer_.
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  return std::move(peek->frame);
}

}  // namespace tolvar::wire
