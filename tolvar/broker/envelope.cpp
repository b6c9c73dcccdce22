/*
 * Turns a message type and body into one encrypted frame and back. Opening decrypts first and
 * decodes the frame second, and the two failures are reported apart.
 */
#include "tolvar/broker/envelope.h"

#include "tolvar/wire/frame.h"

namespace tolvar::broker {
namespace {

// A broker payload is small; the bounds only keep a forged length honest.
constexpr wire::FrameLimits kEnvelopeLimits{.maxHeaderBytes = 1024, .maxBodyBytes = 16 * 1024 * 1024};

}  // namespace

Result<crypto::Bytes> sealEnvelope(MessageType type, std::string_view body, std::span<const uint8_t> key) {
  const std::string frame = wire::encodeFrame(type, body);
  return crypto::encrypt(crypto::byteSpan(frame), key);
}

// The failure record is written only on an error, so a caller must initialise it before reading it
// after success.
Result<Envelope> openEnvelope(std::string_view payload, std::span<const uint8_t> key, OpenError* failure) {
  auto plain = crypto::decrypt(crypto::byteSpan(payload), key);
  if (!plain) {
    if (failure != nullptr) *failure = {true, plain.error()};
    return std::move(plain).error();
  }
  auto frame = wire::decodeFrame(crypto::textView(*plain), kEnvelopeLimits);
  if (!frame) {
    // Wrapping keeps the error's kind and puts the prefix before its text.
    Error error = frame.error().wrap("malformed control envelope: ");
    if (failure != nullptr) *failure = {false, error};
    return error;
  }
  return Envelope{std::move(frame->header), std::move(frame->body)};
}

}  // namespace tolvar::broker
