#include "tolvar/crypto/gcm_core.h"

#include <algorithm>
#include <climits>
#include <string>

#include <openssl/err.h>

#include "tolvar/crypto/aes_gcm.h"

namespace tolvar::crypto::gcm {
namespace {

struct FetchedCipher {
  const EVP_CIPHER* cipher = nullptr;
  std::string failure;
};

FetchedCipher fetch(const char* name) {
  FetchedCipher fetched;
  fetched.cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (fetched.cipher == nullptr) {
    fetched.failure = takeOpensslError();
  }
  return fetched;
}

// Fetching is a name lookup under a lock in OpenSSL 3; doing it once keeps it
// off the per-message path. Deliberately never freed: the objects must stay
// valid until OpenSSL's own exit handler runs.
struct CipherTable {
  FetchedCipher aes128 = fetch("AES-128-GCM");
  FetchedCipher aes192 = fetch("AES-192-GCM");
  FetchedCipher aes256 = fetch("AES-256-GCM");
};

const CipherTable& cipherTable() {
  static const CipherTable table;
  return table;
}

// EVP lengths are ints: longer inputs go through in pieces.
constexpr size_t kMaxUpdate = size_t{1} << 30;

}  // namespace

Result<const EVP_CIPHER*> cipherForKey(size_t keyLength) {
  const FetchedCipher* fetched = nullptr;
  switch (keyLength) {
    case 16: fetched = &cipherTable().aes128; break;
    case 24: fetched = &cipherTable().aes192; break;
    case 32: fetched = &cipherTable().aes256; break;
    default: return Error(std::string(kInvalidKeyLengthText), Errc::invalid);
  }
  if (fetched->cipher == nullptr) {
    return Error("failed to create AES cipher: " + fetched->failure);
  }
  return fetched->cipher;
}

Result<CipherCtxPtr> newKeyedContext(const EVP_CIPHER* cipher, std::span<const uint8_t> key, bool encrypt) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    return Error("failed to create GCM: " + takeOpensslError("out of memory"));
  }
  const int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr)
                         : EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr);
  if (ok != 1) {
    return Error("failed to create GCM: " + takeOpensslError());
  }
  return ctx;
}

bool sealWith(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
              std::span<uint8_t> out) noexcept {
  if (out.size() != plaintext.size() + kGcmTagSize || nonce.size() != kGcmNonceSize) {
    return false;
  }
  // A null key keeps the schedule already in the context; only the nonce is new.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) {
    return false;
  }
  size_t done = 0;
  while (done < plaintext.size()) {
    const size_t chunk = std::min(plaintext.size() - done, kMaxUpdate);
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out.data() + done, &written, plaintext.data() + done, static_cast<int>(chunk)) != 1) {
      return false;
    }
    done += static_cast<size_t>(written);
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx, out.data() + done, &tail) != 1 || tail != 0 || done != plaintext.size()) {
    return false;
  }
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kGcmTagSize, out.data() + done) == 1;
}

bool openWith(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertextAndTag,
              std::span<uint8_t> plaintext) noexcept {
  if (ciphertextAndTag.size() < kGcmTagSize || plaintext.size() != ciphertextAndTag.size() - kGcmTagSize ||
      nonce.size() != kGcmNonceSize) {
    return false;
  }
  const auto ciphertext = ciphertextAndTag.first(plaintext.size());
  const auto tag = ciphertextAndTag.last(kGcmTagSize);
  bool ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1;
  size_t done = 0;
  while (ok && done < ciphertext.size()) {
    const size_t chunk = std::min(ciphertext.size() - done, kMaxUpdate);
    int written = 0;
    ok = EVP_DecryptUpdate(ctx, plaintext.data() + done, &written, ciphertext.data() + done,
                           static_cast<int>(chunk)) == 1;
    done += static_cast<size_t>(written);
  }
  // OpenSSL takes the expected tag through a non-const pointer but only reads it.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kGcmTagSize, const_cast<uint8_t*>(tag.data())) == 1;
  int tail = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx, plaintext.data() + done, &tail) == 1;
  if (!ok) {
    wipe(plaintext);
    ERR_clear_error();  // a failed open is an answer, not a fault to report later
  }
  return ok;
}

}  // namespace tolvar::crypto::gcm
