// The Data body is written and read field by field in the protocol-buffer
// wire format (field 1 dst, 2 stream_id, 3 encrypted_data, each
// length-delimited), which any protocol-buffer decoder reads as the record;
// the Header goes through the shared frame code.
#include "tolvar/anchor/data_frame.h"

#include <cstring>
#include <optional>
#include <string>

#include "tolvar/wire/frame.h"

namespace tolvar::anchor {
namespace {

constexpr uint32_t kDstField = 1;
constexpr uint32_t kStreamIDField = 2;
constexpr uint32_t kEncryptedDataField = 3;
constexpr uint32_t kLengthDelimited = 2;

size_t varintSize(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

uint8_t* putVarint(uint8_t* out, uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<uint8_t>(value);
  return out;
}

size_t fieldSize(uint32_t field, size_t length) {
  return varintSize(field << 3 | kLengthDelimited) + varintSize(length) + length;
}

uint8_t* putFieldHead(uint8_t* out, uint32_t field, size_t length) {
  out = putVarint(out, field << 3 | kLengthDelimited);
  return putVarint(out, length);
}

// A reader over the body that stops at its end.
class BodyReader {
 public:
  explicit BodyReader(std::span<const uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool done() const { return at_ == end_; }

  std::optional<uint64_t> varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == end_) return std::nullopt;
      const uint8_t byte = *at_++;
      value |= uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  // A tag, read as protocol-buffer decoders read it: its low 32 bits.
  std::optional<uint32_t> tag() {
    auto value = varint();
    if (!value) return std::nullopt;
    return static_cast<uint32_t>(*value);
  }

  // A length, read as protocol-buffer decoders read it: the low 32 bits,
  // which must make a non-negative int.
  std::optional<uint32_t> length() {
    auto value = varint();
    if (!value || static_cast<uint32_t>(*value) > INT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*value);
  }

  std::optional<std::span<const uint8_t>> take(uint64_t length) {
    if (length > static_cast<uint64_t>(end_ - at_)) return std::nullopt;
    std::span<const uint8_t> taken(at_, static_cast<size_t>(length));
    at_ += length;
    return taken;
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

std::string_view textOf(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

constexpr int kMaxGroupDepth = 100;
constexpr uint64_t kStartGroup = 3;
constexpr uint64_t kEndGroup = 4;

// Skips one field's value (not a group's end). False on anything malformed.
bool skipValue(BodyReader& reader, uint64_t field, uint64_t wireType, int depth);

// Skips the fields of a group up to its end tag, as a protocol-buffer
// decoder skips an unknown group.
bool skipGroup(BodyReader& reader, uint64_t field, int depth) {
  if (depth > kMaxGroupDepth) return false;
  while (!reader.done()) {
    auto key = reader.tag();
    if (!key || *key >> 3 == 0) return false;
    if ((*key & 7) == kEndGroup) return (*key >> 3) == field;
    if (!skipValue(reader, *key >> 3, *key & 7, depth + 1)) return false;
  }
  return false;
}

bool skipValue(BodyReader& reader, uint64_t field, uint64_t wireType, int depth) {
  switch (wireType) {
    case 0: return reader.varint().has_value();
    case 1: return reader.take(8).has_value();
    case 5: return reader.take(4).has_value();
    case kLengthDelimited: {
      auto length = reader.length();
      return length && reader.take(*length).has_value();
    }
    case kStartGroup: return skipGroup(reader, field, depth);
    default: return false;  // an end without a start, or no wire type at all
  }
}

bool parseBody(std::span<const uint8_t> body, DataFrameView& view) {
  BodyReader reader(body);
  while (!reader.done()) {
    auto key = reader.tag();
    if (!key || *key >> 3 == 0) return false;
    const uint64_t field = *key >> 3;
    if ((*key & 7) != kLengthDelimited) {
      // Anything else is a field of no interest here, skipped whole.
      if (!skipValue(reader, field, *key & 7, 0)) return false;
      continue;
    }
    auto length = reader.length();
    if (!length) return false;
    auto bytes = reader.take(*length);
    if (!bytes) return false;
    // As in any protocol-buffer decoder, the last occurrence counts.
    if (field == kDstField) view.dst = textOf(*bytes);
    if (field == kStreamIDField) view.streamID = textOf(*bytes);
    if (field == kEncryptedDataField) view.encryptedData = *bytes;
  }
  return true;
}

}  // namespace

namespace {

size_t bodySizeOf(size_t dstSize, size_t streamIDSize, size_t sealedSize) {
  return fieldSize(kDstField, dstSize) + fieldSize(kStreamIDField, streamIDSize) +
         fieldSize(kEncryptedDataField, sealedSize);
}

Header headerFor(size_t bodySize) {
  Header header;
  header.set_type(DATA);
  header.set_version(wire::kFrameVersion);
  header.set_length(static_cast<uint32_t>(bodySize));
  return header;
}

}  // namespace

size_t dataFrameSize(size_t dstSize, size_t streamIDSize, size_t sealedSize) {
  const size_t bodySize = bodySizeOf(dstSize, streamIDSize, sealedSize);
  return wire::kPreHeaderSize + headerFor(bodySize).ByteSizeLong() + bodySize;
}

DataFrameBuffer buildDataFrame(std::string_view dst, std::string_view streamID, size_t sealedSize) {
  const size_t bodySize = bodySizeOf(dst.size(), streamID.size(), sealedSize);
  Header header = headerFor(bodySize);
  const size_t headerSize = header.ByteSizeLong();

  DataFrameBuffer frame;
  frame.bytes.resize(wire::kPreHeaderSize + headerSize + bodySize);
  auto* out = reinterpret_cast<uint8_t*>(frame.bytes.data());
  wire::writePreHeader(static_cast<uint32_t>(headerSize), std::span<uint8_t, wire::kPreHeaderSize>(out, wire::kPreHeaderSize));
  out += wire::kPreHeaderSize;
  header.SerializeWithCachedSizesToArray(out);
  out += headerSize;
  out = putFieldHead(out, kDstField, dst.size());
  std::memcpy(out, dst.data(), dst.size());
  out += dst.size();
  out = putFieldHead(out, kStreamIDField, streamID.size());
  std::memcpy(out, streamID.data(), streamID.size());
  out += streamID.size();
  out = putFieldHead(out, kEncryptedDataField, sealedSize);
  frame.sealed = std::span<uint8_t>(out, sealedSize);
  return frame;
}

ParsedDataFrame parseDataFrame(std::span<const std::byte> frame) {
  ParsedDataFrame parsed;
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
  const size_t size = frame.size();
  if (size < wire::kPreHeaderSize) {
    parsed.fault = DataFrameFault::header;
    return parsed;
  }
  const uint32_t headerSize =
      wire::readPreHeader(std::span<const uint8_t, wire::kPreHeaderSize>(bytes, wire::kPreHeaderSize));
  const size_t afterHeader = wire::kPreHeaderSize + size_t{headerSize};
  if (!wire::checkHeaderLength(headerSize, {}) || afterHeader > size) {
    parsed.fault = DataFrameFault::header;
    return parsed;
  }
  auto header = wire::decodeHeader(textOf({bytes + wire::kPreHeaderSize, headerSize}));
  if (!header) {
    parsed.fault = DataFrameFault::header;
    return parsed;
  }
  const uint32_t bodySize = header->length();
  if (bodySize > size - afterHeader || !parseBody({bytes + afterHeader, bodySize}, parsed.view)) {
    parsed.fault = DataFrameFault::body;
    parsed.view = {};
  }
  return parsed;
}

}  // namespace tolvar::anchor
