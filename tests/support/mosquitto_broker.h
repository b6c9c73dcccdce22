#pragma once

// A real mosquitto broker for tests: mutual TLS on a reserved loopback port,
// with certificates from a TestPki. It can be stopped and started again on
// the same port to test outages.

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/reserved_port.h"
#include "tests/support/test_pki.h"

namespace tolvar::testing {

class MosquittoBroker {
 public:
  // The broker's certificate names "127.0.0.1" and "localhost".
  explicit MosquittoBroker(const TestPki& pki);
  // A broker with a server identity from another CA (the devserver's), on
  // `port` (0: one it reserves itself; otherwise the caller holds a
  // ReservedPort for it, as a seed that names the broker needs the port
  // first). With `accessRules` (an acl_file's text) clients are named by
  // their certificate's common name and held to those rules.
  MosquittoBroker(const std::string& caPem, const PemPair& server, uint16_t port = 0,
                  const std::string& accessRules = "");
  ~MosquittoBroker();

  uint16_t port() const { return port_; }
  bool running() const { return process_ != nullptr; }

  void stop();
  // Starts again on the same port; false when it did not come up (its log
  // then goes to stderr).
  bool start();

 private:
  void writeFiles(const std::string& caPem, const PemPair& server, const std::string& accessRules);
  void writeConfig();

  std::string dir_;
  bool accessRules_ = false;
  ReservedPort reserved_;  // holds port_ when the broker picked it
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tolvar::testing
