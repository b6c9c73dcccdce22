#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tolvar::broker
