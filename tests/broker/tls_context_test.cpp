/*
 * Tests buildClientTlsContext with PEM material issued by testing::TestPki. One test runs a table
 * of good and broken material and compares how each error text begins. The other passes a
 * password-protected key while standard input is a silent pipe, so that a password prompt shows up
 * as a hang instead of an error. It replaces the standard input of the whole process and has to
 * put it back before its final checks.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include "tests/support/test_pki.h"
#include "tolvar/broker/tls_context.h"

namespace tolvar::broker {
namespace {

TEST(TlsContext, ReportsUnusableMaterialWithItsOwnTexts) {
  testing::TestPki pki;
  testing::TestPki other("Other CA");
  const auto client = pki.issueClient("anchor");
  const auto stranger = other.issueClient("stranger");

  const struct {
    const char* what;
    TlsMaterial material;
    const char* error;  // empty: the context builds
  } cases[] = {
      {"good", {pki.caPem(), client.certPem, client.keyPem, "127.0.0.1"}, ""},
      {"host name", {pki.caPem(), client.certPem, client.keyPem, "broker.example"}, ""},
      {"no CA", {"", client.certPem, client.keyPem, "127.0.0.1"}, "failed to load CA certificate"},
      {"CA text without certificate", {"-----BEGIN NOTHING-----\n", client.certPem, client.keyPem, "h"},
       "failed to load CA certificate"},
      {"no client certificate", {pki.caPem(), "", client.keyPem, "h"}, "failed to load TLS certificate: "},
      {"key of another certificate", {pki.caPem(), client.certPem, stranger.keyPem, "h"},
       "failed to load TLS certificate: key values mismatch"},
  };
  // The expected text is a prefix: a row ending in "certificate: " leaves the detail after the
  // colon open, while the mismatch row pins the start of the detail too.
  for (const auto& c : cases) {
    auto ctx = buildClientTlsContext(c.material);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(ctx) << c.what << ": " << (ctx ? "" : ctx.error().text());
    } else {
      ASSERT_FALSE(ctx) << c.what;
      EXPECT_TRUE(ctx.error().text().starts_with(c.error)) << c.what << ": " << ctx.error().text();
    }
  }
}

// The key PEM re-written under a password, as an operator might hand out.
std::string encryptedKeyPem(const std::string& keyPem) {
  // The BIO reads straight from keyPem's memory, so the string must outlive it.
  BIO* in = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  char password[] = "operator-secret";
  // With no key bytes and no callback given, OpenSSL takes the last argument as a null-terminated
  // passphrase.
  PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, password);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  // The data pointer refers to the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(out);
  EVP_PKEY_free(key);
  return pem;
}

TEST(TlsContext, AnEncryptedKeyIsRefusedWithoutAskingForAPassword) {
  testing::TestPki pki;
  const auto client = pki.issueClient("anchor");
  const std::string encrypted = encryptedKeyPem(client.keyPem);
  ASSERT_NE(encrypted.find("ENCRYPTED"), std::string::npos);

  // A prompt would read standard input: make it a pipe that never delivers.
  int fds[2];
  // Both ends stay open until the build is done: with the write end closed, a read would return
  // end of file instead of blocking.
  ASSERT_EQ(pipe(fds), 0);
  const int savedStdin = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  // The build runs on its own thread so that this one can limit the wait.
  auto built = std::async(std::launch::async, [&] {
    return buildClientTlsContext({pki.caPem(), client.certPem, encrypted, "127.0.0.1"});
  });
  if (built.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "the key's password was asked for: hung\n");
    // Returning would not end a hung test: the future from std::async waits in its destructor for
    // the task to finish.
    std::_Exit(1);
  }
  // Standard input is restored ahead of the assertions, since a failing ASSERT leaves the function
  // at once.
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  close(fds[0]);
  close(fds[1]);
  auto ctx = built.get();
  ASSERT_FALSE(ctx);
  EXPECT_TRUE(ctx.error().text().starts_with("failed to load TLS certificate: ")) << ctx.error().text();
}

}  // namespace
}  // namespace tolvar::broker
