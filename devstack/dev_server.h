#pragma once

// tolvar-devserver as an object: store, CA, API routes and an HTTP listener
// on loopback, plus a sweeper that ends silent sessions. Tests start one
// in-process on a free port; the program wraps one in flag parsing.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "devstack/ordell_service.h"
#include "tolvar/base/result.h"
#include "tolvar/runtime/cancellation.h"

namespace httplib {
class Server;
}

namespace tolvar::devstack {

inline constexpr int kDefaultApiPort = 8780;

struct DevServerOptions {
  std::string dbPath;
  std::string host = "127.0.0.1";
  int port = kDefaultApiPort;  // 0 picks a free port
  std::optional<std::string> seedJson;
  ServiceOptions service{};
  std::chrono::milliseconds sweepInterval{1000};
  size_t maxBodyBytes = 64 * 1024;
};

class DevServer {
 public:
  // Opens (or creates) the store, applies the seed, binds and starts serving.
  static Result<std::unique_ptr<DevServer>> start(DevServerOptions options);
  ~DevServer();

  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  int port() const noexcept { return port_; }
  std::string baseUrl() const;
  OrdellService& service() noexcept { return *service_; }

  // Stops listening and ends the sweeper. Idempotent.
  void stop();

 private:
  DevServer(DevServerOptions options, std::unique_ptr<OrdellService> service);

  DevServerOptions options_;
  std::unique_ptr<OrdellService> service_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
  std::thread listener_;
  runtime::CancelSource stop_;
  std::thread sweeper_;
};

}  // namespace tolvar::devstack
