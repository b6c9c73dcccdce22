#pragma once

// A real mosquitto broker for tests: mutual TLS on a free loopback port, with
// certificates from a TestPki. It can be stopped and started again on the
// same port to test outages.

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/test_pki.h"

namespace tolvar::testing {

class MosquittoBroker {
 public:
  // The broker's certificate names "127.0.0.1" and "localhost".
  explicit MosquittoBroker(const TestPki& pki);
  // A broker with a server identity from another CA (the devserver's), on
  // `port` (0: a free one). With `accessRules` (an acl_file's text) clients
  // are named by their certificate's common name and held to those rules.
  MosquittoBroker(const std::string& caPem, const PemPair& server, uint16_t port = 0,
                  const std::string& accessRules = "");
  ~MosquittoBroker();

  uint16_t port() const { return port_; }
  bool running() const { return process_ != nullptr; }

  void stop();
  // Starts again on the same port; false when it did not come up.
  bool start();

 private:
  std::string dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// A loopback port that was free a moment ago.
uint16_t freeLoopbackPort();

}  // namespace tolvar::testing
