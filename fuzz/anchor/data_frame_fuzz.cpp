// A data frame as it arrives on a tether's channel, from any peer. The
// reader must never read past the frame, and must agree with a
// protocol-buffer decoder on every frame that decoder accepts: the same
// destination, stream and sealed bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "tolvar/anchor/data_frame.h"
#include "tolvar/wire/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  const auto parsed = tolvar::anchor::parseDataFrame(std::as_bytes(std::span(data, size)));

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto frame = tolvar::wire::decodeFrame(bytes);
  if (!frame) return 0;
  tolvar::Data record;
  if (!tolvar::wire::decodeBody(frame->body, record)) return 0;
  if (parsed.fault != tolvar::anchor::DataFrameFault::none) std::abort();
  const auto sealed = parsed.view.encryptedData;
  if (parsed.view.dst != record.dst() || parsed.view.streamID != record.stream_id() ||
      std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()) != record.encrypted_data()) {
    std::abort();
  }
  return 0;
}
