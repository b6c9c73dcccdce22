#pragma once

// JSON decoding of the Ordell's records and encoding of its request bodies.
// Decoding follows the server's contract: listed keys only, a missing key or a
// JSON null leaves the field empty, a value of the wrong JSON type fails the
// whole decoding. Malformed input is an error, never an exception.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvar/base/result.h"
#include "tolvar/ordell/records.h"

namespace tolvar::ordell {

Result<AnchorConfig> decodeAnchorConfig(std::string_view json);
Result<IPlease> decodeIPlease(std::string_view json);
Result<Session> decodeSession(std::string_view json);
// A JSON array of local networks (null counts as empty).
Result<std::vector<LocalNetwork>> decodeLocalNetworks(std::string_view json);

// One flat JSON object whose values are all texts (keys come out sorted).
std::string encodeFlatObject(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace tolvar::ordell
