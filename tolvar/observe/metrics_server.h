#pragma once

// A very small HTTP/1.1 server for one page: GET /metrics answers the text
// that `render` makes, anything else a 4xx; every response closes its
// connection. Bounded in every way a scraper or a stranger could push it:
// the request's size, the time to send it, and the connections served at
// once (beyond them a connection is closed unanswered).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tolvar/base/result.h"
#include "tolvar/net/tcp.h"

namespace tolvar::observe {

struct MetricsServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  size_t maxRequestBytes = 8 * 1024;
  std::chrono::milliseconds readDeadline{5000};
  std::chrono::milliseconds acceptDeadline{1000};
  size_t maxConnections = 4;
};

class MetricsServer {
 public:
  static Result<std::unique_ptr<MetricsServer>> start(MetricsServerOptions options, std::function<std::string()> render);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  std::string localAddress() const { return listener_.localAddress(); }
  uint16_t localPort() const noexcept { return listener_.localPort(); }
  void stop();

 private:
  struct Connection {
    explicit Connection(net::TcpSocket s) : socket(std::move(s)) {}
    net::TcpSocket socket;
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  MetricsServer(MetricsServerOptions options, net::TcpListener listener, std::function<std::string()> render);
  void acceptLoop();
  void serve(net::TcpSocket& socket);
  void reapLocked();

  const MetricsServerOptions options_;
  net::TcpListener listener_;
  std::function<std::string()> render_;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex connectionsMutex_;
  std::list<Connection> connections_;
  std::once_flag stopOnce_;
};

// The response to one request's bytes (its head, up to the blank line);
// public for the tests of odd requests.
std::string metricsResponse(std::string_view requestHead, const std::function<std::string()>& render);

}  // namespace tolvar::observe
