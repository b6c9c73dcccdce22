#pragma once

// A network namespace made by a test, entered by the calling thread (and so
// by every child it starts) and deleted again on destruction. Only the
// namespace's own interfaces are touched, never the machine's.

#include <string>
#include <vector>

namespace tolvar::rtc::testing {

class NetworkNamespace {
 public:
  NetworkNamespace();  // creates "tolvar-rtc-<pid>-<n>" and enters it; lo is up
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool ok() const { return entered_; }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

  // Runs `ip` with these arguments inside the namespace; false on failure.
  bool ip(const std::vector<std::string>& arguments);

  static bool available();  // root and iproute2

 private:
  std::string name_;
  std::string error_;
  int originalFd_ = -1;
  bool created_ = false;
  bool entered_ = false;
};

}  // namespace tolvar::rtc::testing
