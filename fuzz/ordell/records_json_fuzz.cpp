// The API server's answers as the anchor decodes them: every record decoder
// over the same bytes. Each must return a record or an error, never throw,
// crash or read past the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tolvar/ordell/records_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  (void)tolvar::ordell::decodeAnchorConfig(json);
  (void)tolvar::ordell::decodeIPlease(json);
  (void)tolvar::ordell::decodeSession(json);
  (void)tolvar::ordell::decodeLocalNetworks(json);
  return 0;
}
