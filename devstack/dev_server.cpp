#include "devstack/dev_server.h"

#include <httplib.h>

#include "devstack/ordell_routes.h"
#include "devstack/seed.h"
#include "tolvar/log/logger.h"

namespace tolvar::devstack {

Result<std::unique_ptr<DevServer>> DevServer::start(DevServerOptions options) {
  auto store = Store::open(options.dbPath);
  if (!store.ok()) return store.error();
  if (options.seedJson) {
    if (auto seeded = applySeed(*store, *options.seedJson); !seeded.ok()) return seeded.error();
  }
  auto ca = CertificateAuthority::loadOrCreate(*store);
  if (!ca.ok()) return ca.error();
  auto service = std::make_unique<OrdellService>(std::move(*store), std::move(*ca), options.service);
  std::unique_ptr<DevServer> server(new DevServer(std::move(options), std::move(service)));

  auto& http = *server->http_;
  http.set_payload_max_length(server->options_.maxBodyBytes);
  // Short keep-alive so that stop() does not wait long for idle clients.
  http.set_keep_alive_timeout(1);
  // Replies go out as header and body writes; without this, Nagle and
  // delayed acknowledgements hold each one back for tens of milliseconds.
  http.set_tcp_nodelay(true);
  http.set_read_timeout(10);
  http.set_write_timeout(10);
  registerOrdellRoutes(http, *server->service_);
  server->port_ = server->options_.port == 0 ? http.bind_to_any_port(server->options_.host)
                                             : (http.bind_to_port(server->options_.host, server->options_.port)
                                                    ? server->options_.port
                                                    : -1);
  if (server->port_ <= 0) {
    return errorf("cannot listen on {}:{}", server->options_.host, server->options_.port);
  }
  server->listener_ = std::thread([s = server.get()] { s->http_->listen_after_bind(); });
  server->sweeper_ = std::thread([s = server.get(), token = server->stop_.token()] {
    while (token.sleepFor(s->options_.sweepInterval).ok()) s->service_->sweep();
  });
  for (int waited = 0; !http.is_running(); ++waited) {
    if (waited == 5000) return errorf("listener on {} did not start", server->baseUrl());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  log::info("Devserver listening on {}", server->baseUrl());
  return server;
}

DevServer::DevServer(DevServerOptions options, std::unique_ptr<OrdellService> service)
    : options_(std::move(options)), service_(std::move(service)), http_(std::make_unique<httplib::Server>()) {}

DevServer::~DevServer() { stop(); }

std::string DevServer::baseUrl() const {
  return "http://" + options_.host + ":" + std::to_string(port_);
}

void DevServer::stop() {
  stop_.cancel();
  http_->stop();
  if (listener_.joinable()) listener_.join();
  if (sweeper_.joinable()) sweeper_.join();
}

}  // namespace tolvar::devstack
