#pragma once

// One HTTP answer of a devserver service, independent of the HTTP library.

#include <string>

namespace tolvar::devstack {

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";

  static Reply text(int status, std::string message) { return {status, std::move(message), "text/plain"}; }
};

}  // namespace tolvar::devstack
