// The devserver's CA: anchor and broker certificates chain to it, and it
// survives a restart of the server.

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "devstack/certificate_authority.h"
#include "tests/devstack/devserver_fixture.h"

namespace tolvar::devstack::testing {
namespace {

X509Ptr parseCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Verifies `leaf` against `ca` for the given purpose.
bool chainsTo(const std::string& leafPem, const std::string& caPem, int purpose) {
  auto leaf = parseCert(leafPem);
  auto ca = parseCert(caPem);
  if (!leaf || !ca) return false;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), ca.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  return X509_verify_cert(ctx.get()) == 1;
}

TEST_F(DevServerTest, AnchorCertificatesChainToTheCaAcrossRestarts) {
  auto anchor = newAnchor(false, true);
  auto config = anchor->GetAnchorConfig("n", "demo", "local");
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE(chainsTo(config->CertPEM, config->CAPEM, X509_PURPOSE_SSL_CLIENT));
  EXPECT_FALSE(chainsTo(config->CertPEM, config->CAPEM, X509_PURPOSE_SSL_SERVER));

  // The key handed out belongs to the certificate.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(config->KeyPEM.data(), static_cast<int>(config->KeyPEM.size())), BIO_free);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(parseCert(config->CertPEM).get(), key.get()), 1);

  server_.reset();
  startServer();
  auto again = newAnchor(false, true)->GetAnchorConfig("n", "demo", "local");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->CAPEM, config->CAPEM);
  EXPECT_EQ(again->ID, config->ID);  // the same anchor record
  EXPECT_NE(again->KeyPEM, config->KeyPEM);  // a fresh key every time: none is stored
}

TEST_F(DevServerTest, BrokerCertificateServesTlsForLoopback) {
  auto& ca = server_->service().ca();
  auto issued = ca.issueServer("localhost", {"localhost"}, {"127.0.0.1", "::1"});
  ASSERT_TRUE(issued.ok()) << issued.error().text();
  EXPECT_TRUE(chainsTo(issued->certPem, ca.certPem(), X509_PURPOSE_SSL_SERVER));
  auto cert = parseCert(issued->certPem);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_NE(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 1);
}

TEST(DevServerSeed, BadSeedsStopTheStart) {
  char pattern[] = "/tmp/tolvar-devseed-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  for (const char* seed : {"not json", R"({"domains":[{"name":"d","region":"r","subnet":"10.0.0.0/31"}]})",
                           R"({"domains":[{"name":"d","region":"r","subnet":"10.0.0.0/16","kelm_port":"x"}]})",
                           R"({"users":[{"email":"a@b","anchor_tokens":["short"]}]})",
                           R"({"portals":[{"name":"p","domain":"none","region":"r","owner":"a@b"}]})"}) {
    DevServerOptions options;
    options.dbPath = dir + "/db";
    options.port = 0;
    options.seedJson = seed;
    auto started = DevServer::start(std::move(options));
    EXPECT_FALSE(started.ok()) << seed;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvar::devstack::testing
