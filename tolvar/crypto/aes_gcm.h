#pragma once

// AES-GCM sealing of byte strings: the only symmetric cipher of the mesh.
// Sealed form: 12-byte random nonce | ciphertext (plaintext length) | 16-byte
// tag, no additional authenticated data. The key length picks AES-128, -192
// or -256; every key the mesh uses is 32 bytes.
//
// encrypt/decrypt keep no state and build a fresh cipher context per call,
// which suits the control plane (a few messages a second). The per-packet path
// uses PacketSealer/PacketOpener (packet_sealer.h), which produce and accept
// exactly the same form but prepare the key schedule once per key.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tolvar/base/result.h"

namespace tolvar::crypto {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kGcmOverhead = kGcmNonceSize + kGcmTagSize;

inline constexpr std::string_view kInvalidKeyLengthText = "invalid key length: must be 16, 24, or 32 bytes";
inline constexpr std::string_view kCiphertextTooShortText = "ciphertext too short";
// The inner text of "failed to decrypt: ..." for a wrong key, a changed
// byte, or a remainder shorter than the tag: the three are indistinguishable.
inline constexpr std::string_view kAuthenticationFailedText = "message authentication failed";

// Views text-typed buffers (protobuf bytes fields are std::string) as bytes.
inline std::span<const uint8_t> byteSpan(std::string_view text) noexcept {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view textView(std::span<const uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// nonce | ciphertext | tag under a fresh random nonce.
Result<Bytes> encrypt(std::span<const uint8_t> plaintext, std::span<const uint8_t> key);

// The plaintext of a sealed string, or an error and nothing else: a failed
// authentication never yields any of the decrypted bytes.
Result<Bytes> decrypt(std::span<const uint8_t> sealed, std::span<const uint8_t> key);

}  // namespace tolvar::crypto
