#pragma once

// Data frames, the only messages on tethers' data channels: the shared
// frame layout (4-byte header length, Header, body) with a Data body that
// names the destination anchor and the stream, followed by the sealed
// packet. Built in one buffer that the packet is sealed into directly, and
// read as views into the received bytes, so neither side copies the packet
// on the way.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tolvar::anchor {

// A frame with room for the sealed packet; `sealed` is the span to seal into.
struct DataFrameBuffer {
  std::vector<std::byte> bytes;
  std::span<uint8_t> sealed;
};

// `dst` and `streamID` are copied in; `sealedSize` bytes are left for the
// sealed packet at the end of the frame.
DataFrameBuffer buildDataFrame(std::string_view dst, std::string_view streamID, size_t sealedSize);

// The size buildDataFrame gives a frame with these field sizes.
size_t dataFrameSize(size_t dstSize, size_t streamIDSize, size_t sealedSize);

// The fields of a received data frame, as views into its bytes.
struct DataFrameView {
  std::string_view dst;
  std::string_view streamID;
  std::span<const uint8_t> encryptedData;
};

enum class DataFrameFault { none, header, body };

struct ParsedDataFrame {
  DataFrameFault fault = DataFrameFault::none;
  DataFrameView view;
};

// Never reads past `frame`: a header length or body length that runs past
// its end is a fault of the header or the body. The header's type and
// version are not examined; fields of the body it does not know are skipped.
ParsedDataFrame parseDataFrame(std::span<const std::byte> frame);

}  // namespace tolvar::anchor
