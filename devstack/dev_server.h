#pragma once

// tolvar-devserver as an object: one store and one lock shared by the API
// server (with its CA) and the accounts backend (/auth/v1, /rest/v1), an
// HTTP listener on loopback, and a sweeper that ends silent sessions. Tests
// start one in-process on a free port; the program wraps one in flag parsing.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "devstack/auth_service.h"
#include "devstack/jwt.h"
#include "devstack/ordell_service.h"
#include "devstack/rest_views.h"
#include "tolvar/base/result.h"
#include "tolvar/runtime/cancellation.h"

namespace httplib {
class Server;
}

namespace tolvar::devstack {

inline constexpr int kDefaultApiPort = 8780;
// A development default, public on purpose so that the anonymous key derived
// from it is the same on every machine and the GUI's default settings reach
// a local devstack. It protects nothing: never use it for a real service.
inline constexpr const char* kDefaultJwtSecret = "tolvar-devstack-jwt-secret-public-development-default";
inline constexpr size_t kMinJwtSecretBytes = 32;

struct DevServerOptions {
  std::string dbPath;
  std::string host = "127.0.0.1";
  // A DNS name the server is also reached by (the demo's own DNS server
  // knows it); its backend answers requests naming it, as it does its
  // listen address.
  std::string name;
  int port = kDefaultApiPort;  // 0 picks a free port
  std::optional<std::string> seedJson;
  ServiceOptions service{};
  std::chrono::milliseconds sweepInterval{1000};
  size_t maxBodyBytes = 64 * 1024;
  std::string jwtSecret = kDefaultJwtSecret;
  AuthOptions auth{};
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
  // The anonymous API key ("apikey" header of every backend request).
  std::string anonKey() const { return devstack::anonKey(jwt_); }
  OrdellService& service() noexcept { return *service_; }

  // Stops listening and ends the sweeper. Idempotent.
  void stop();

 private:
  DevServer(DevServerOptions options, Store store);

  DevServerOptions options_;
  std::mutex storeMutex_;
  Store store_;
  JwtCodec jwt_;
  std::unique_ptr<OrdellService> service_;
  std::unique_ptr<AuthService> auth_;
  std::unique_ptr<RestViews> rest_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
  std::thread listener_;
  runtime::CancelSource stop_;
  std::thread sweeper_;
};

}  // namespace tolvar::devstack
