#pragma once

// A throw-away certificate authority for tests: a CA, server certificates
// naming loopback, and client certificates, all as PEM texts.

#include <memory>
#include <string>
#include <vector>

namespace tolvar::testing {

struct PemPair {
  std::string certPem;
  std::string keyPem;
};

class TestPki {
 public:
  explicit TestPki(const std::string& commonName = "Tolvar Test CA");
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& caPem() const { return ca_.certPem; }
  // A server certificate whose subject alternative names are `names`
  // ("127.0.0.1" becomes an IP entry, "localhost" a DNS entry).
  PemPair issueServer(const std::vector<std::string>& names) const;
  PemPair issueClient(const std::string& commonName) const;

 private:
  PemPair issue(const std::string& commonName, const std::vector<std::string>& names, bool server) const;

  PemPair ca_;
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

}  // namespace tolvar::testing
