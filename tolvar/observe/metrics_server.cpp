/*
 * Serves one metrics page over HTTP, with one thread accepting connections and one more for each
 * connection being served. The accept thread adds entries to a mutex-guarded list and removes the
 * finished ones. A serving thread reads the request head under limits on size and time, answers
 * once and sets its finished flag. stop() ends the accept thread first, so no connection can be
 * added while it shuts down the rest.
 */
#include "tolvar/observe/metrics_server.h"

#include <fmt/format.h>

#include <system_error>

#include "tolvar/log/logger.h"

namespace tolvar::observe {
namespace {

// Content-Length counts the body's bytes, so the body must be complete here.
std::string response(std::string_view status, std::string_view contentType, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     contentType, body.size(), body);
}

std::string plain(std::string_view status) {
  return response(status, "text/plain; charset=utf-8", std::string(status) + "\n");
}

}  // namespace

// Takes "GET /metrics?x=1 HTTP/1.1" apart at its first two spaces. A malformed line gives 400
// before the method is checked (405) and then the path (404); render runs only for a valid
// request.
std::string metricsResponse(std::string_view head, const std::function<std::string()>& render) {
  const size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const size_t firstSpace = line.find(' ');
  const size_t secondSpace = firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return plain("400 Bad Request");
  const std::string_view method = line.substr(0, firstSpace);
  std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = line.substr(secondSpace + 1);
  if (!version.starts_with("HTTP/1.")) return plain("400 Bad Request");
  if (method != "GET") return plain("405 Method Not Allowed");
  // A scraper may add a query (?name[]=...); the page is the same.
  target = target.substr(0, target.find('?'));
  if (target != "/metrics") return plain("404 Not Found");
  return response("200 OK", "text/plain; version=0.0.4; charset=utf-8", render());
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::start(MetricsServerOptions options,
                                                            std::function<std::string()> render) {
  net::initializeNetworking();
  auto listener = net::TcpListener::listen(options.host, options.port);
  if (!listener) return std::move(listener).error().wrap("metrics: ");
  std::unique_ptr<MetricsServer> server(new MetricsServer(std::move(options), std::move(*listener), std::move(render)));
  // Started once the object is complete, since the thread uses it through a raw pointer. The
  // server lives on the heap and cannot be copied, so that pointer holds until stop() joins the
  // thread.
  server->acceptThread_ = std::thread([raw = server.get()] { raw->acceptLoop(); });
  log::info("Serving metrics on http://{}/metrics", server->localAddress());
  return server;
}

MetricsServer::MetricsServer(MetricsServerOptions options, net::TcpListener listener,
                             std::function<std::string()> render)
    : options_(std::move(options)), listener_(std::move(listener)), render_(std::move(render)) {}

MetricsServer::~MetricsServer() { stop(); }

// Runs its steps once; a concurrent second caller waits for them to finish. It must not be called
// from the server's own threads, which it joins.
void MetricsServer::stop() {
  std::call_once(stopOnce_, [this] {
    // Set before the interrupt, so the accept loop takes the resulting error as a stop and does
    // not log it.
    stopping_ = true;
    listener_.interrupt();
    if (acceptThread_.joinable()) acceptThread_.join();
    std::lock_guard lock(connectionsMutex_);
    // Interrupts the whole list before joining, so the connections wind down together. The serving
    // threads never take this mutex, so joining under it cannot deadlock.
    for (auto& c : connections_) c.socket.interrupt();
    for (auto& c : connections_) {
      if (c.thread.joinable()) c.thread.join();
    }
    connections_.clear();
    listener_.close();
  });
}

// The caller holds connectionsMutex_. Setting finished is a thread's last step, so the join here
// is brief.
void MetricsServer::reapLocked() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->finished.load(std::memory_order_acquire)) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void MetricsServer::acceptLoop() {
  while (!stopping_) {
    auto socket = listener_.accept(net::Clock::now() + options_.acceptDeadline);
    if (!socket) {
      if (socket.error().code() == Errc::timeout || stopping_) continue;
      log::error("Failed to accept a metrics connection: {}", socket.error());
      // A failing accept (descriptors used up) would spin: a short pause.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::lock_guard lock(connectionsMutex_);
    reapLocked();
    // Finished connections were removed just above, so the limit counts those still being served:
    // with 4 active, a fifth is dropped.
    if (connections_.size() >= options_.maxConnections) continue;  // closed unanswered
    // The thread keeps a reference to this entry; a std::list leaves it in place when others are
    // erased.
    Connection& connection = connections_.emplace_back(std::move(*socket));
    try {
      connection.thread = std::thread([this, &connection] {
        serve(connection.socket);
        connection.finished.store(true, std::memory_order_release);
      });
    } catch (const std::system_error& e) {
      log::error("Failed to serve a metrics connection: {}", e.what());
      // Without a thread finished would never be set, and the entry would hold a slot until
      // stop().
      connections_.pop_back();
    }
  }
}

void MetricsServer::serve(net::TcpSocket& socket) {
  // One deadline for the whole head, so sending a byte at a time gains a slow client no extra
  // time.
  const auto deadline = net::Clock::now() + options_.readDeadline;
  std::string head;
  uint8_t buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() >= options_.maxRequestBytes) {
      (void)socket.writeAll(plain("431 Request Header Fields Too Large"));
      socket.interrupt();
      return;
    }
    // Keeps head within maxRequestBytes: at 8000 of 8192 bytes, at most 192 more are read.
    const size_t room = std::min(sizeof buffer, options_.maxRequestBytes - head.size());
    auto n = socket.readSome(std::span(buffer, room), deadline);
    if (!n || *n == 0) {
      socket.interrupt();
      return;  // slow, gone or interrupted: closed unanswered
    }
    head.append(reinterpret_cast<const char*>(buffer), *n);
  }
  (void)socket.writeAll(metricsResponse(head, render_));
  socket.interrupt();
}

}  // namespace tolvar::observe
