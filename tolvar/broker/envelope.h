#pragma once

// The control envelope: one frame (header length, Header, body) sealed as a
// whole under the domain key, so no part of it, the header included, travels
// in clear through the broker.

#include <span>
#include <string>
#include <string_view>

#include "tolvar/base/result.h"
#include "tolvar/crypto/aes_gcm.h"
#include "tolvar/proto/tolvar.pb.h"

namespace tolvar::broker {

struct Envelope {
  Header header;
  std::string body;
};

Result<crypto::Bytes> sealEnvelope(MessageType type, std::string_view body, std::span<const uint8_t> key);

// Separates the two ways an envelope fails to open: it does not decrypt (a
// wrong domain key or a damaged payload), or it decrypts to something that is
// not a whole frame (its lengths run past its end, its header is garbage).
struct OpenError {
  bool decryption;
  Error error;
};

// Never reads past the decrypted bytes; a header longer than a sane bound is
// refused before it is decoded.
Result<Envelope> openEnvelope(std::string_view payload, std::span<const uint8_t> key, OpenError* failure = nullptr);

}  // namespace tolvar::broker
