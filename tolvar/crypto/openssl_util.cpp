/*
 * Turns queued OpenSSL errors into text and erases memory through OpenSSL.
 */
#include "tolvar/crypto/openssl_util.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace tolvar::crypto {

std::string takeOpensslError(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return fallback;
  }
  char text[256];
  // The _n form truncates to the buffer and always terminates the text.
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

void wipe(void* data, size_t size) noexcept {
  if (size != 0) {
    OPENSSL_cleanse(data, size);
  }
}

}  // namespace tolvar::crypto
