/*
 * Assembles the development server and runs it on two threads. Startup checks the options, opens
 * and seeds the store, loads the CA, binds the port, builds the services on the shared store and
 * its mutex, registers the routes and only then begins to accept requests. One thread runs the
 * HTTP listener and the other sweeps sessions at a fixed interval. Shutdown signals both and joins
 * them before the members they use are destroyed.
 */
#include "devstack/dev_server.h"

#include <httplib.h>

#include "devstack/account_store.h"
#include "devstack/backend_routes.h"
#include "devstack/host_check.h"
#include "devstack/info_pages.h"
#include "devstack/ordell_routes.h"
#include "devstack/seed.h"
#include "tolvar/log/logger.h"

namespace tolvar::devstack {

Result<std::unique_ptr<DevServer>> DevServer::start(DevServerOptions options) {
  if (options.jwtSecret.size() < kMinJwtSecretBytes) {
    return errorf("the JWT secret needs at least {} characters", kMinJwtSecretBytes);
  }
  // The default secret is published: anyone who can reach the server could
  // mint the backend's tokens with it.
  if (!isLoopbackHost(options.host) && options.jwtSecret == kDefaultJwtSecret) {
    return errorf("refusing to listen on {} with the public development JWT secret: give --jwt-secret",
                  options.host);
  }
  auto store = Store::open(options.dbPath);
  if (!store.ok()) return store.error();
  if (auto schema = AccountStore(store->db()).ensureSchema(); !schema.ok()) return schema.error();
  if (options.seedJson) {
    if (auto seeded = applySeed(*store, *options.seedJson, options.auth.passwordCost); !seeded.ok()) {
      return seeded.error();
    }
  }
  auto ca = CertificateAuthority::loadOrCreate(*store);
  if (!ca.ok()) return ca.error();
  // The constructor is private, hence plain `new`. From here on `options` is moved from, so the
  // code reads `opts` instead. Any later error return destroys the server, and its destructor
  // stops and joins whatever was started.
  std::unique_ptr<DevServer> server(new DevServer(std::move(options), std::move(*store)));
  const DevServerOptions& opts = server->options_;

  auto& http = *server->http_;
  http.set_payload_max_length(opts.maxBodyBytes);
  // Short keep-alive so that stop() does not wait long for idle clients.
  http.set_keep_alive_timeout(1);
  // Replies go out as header and body writes; without this, Nagle and
  // delayed acknowledgements hold each one back for tens of milliseconds.
  http.set_tcp_nodelay(true);
  http.set_read_timeout(10);
  http.set_write_timeout(10);
  // Both ways of binding end in one convention: a positive port on success, -1 on failure. With
  // port 0 the system picks one, and `port_`, not `opts.port`, holds the real number that
  // baseUrl() reports.
  server->port_ = opts.port == 0 ? http.bind_to_any_port(opts.host)
                                 : (http.bind_to_port(opts.host, opts.port) ? opts.port : -1);
  if (server->port_ <= 0) return errorf("cannot listen on {}:{}", opts.host, opts.port);

  // Made after binding: the access tokens name the backend's URL as issuer.
  server->service_ = std::make_unique<OrdellService>(server->store_, server->storeMutex_, std::move(*ca),
                                                     server->jwt_, opts.service);
  server->auth_ = std::make_unique<AuthService>(server->store_, server->storeMutex_, server->jwt_,
                                                server->baseUrl() + "/auth/v1", opts.auth);
  server->rest_ =
      std::make_unique<RestViews>(server->store_, server->storeMutex_, server->jwt_, opts.service.sessionTtl);
  // Routes are registered before the listener thread exists, so no request can meet a half-filled
  // table.
  registerOrdellRoutes(http, *server->service_);
  registerBackendRoutes(http, server->jwt_, *server->auth_, *server->rest_, opts.host, opts.name);
  registerInfoPages(http);

  server->listener_ = std::thread([s = server.get()] { s->http_->listen_after_bind(); });
  // Waits first and sweeps afterwards, so the first sweep comes one interval after the start. A
  // cancelled token makes sleepFor fail, which ends the loop.
  server->sweeper_ = std::thread([s = server.get(), token = server->stop_.token()] {
    while (token.sleepFor(s->options_.sweepInterval).ok()) s->service_->sweep();
  });
  // Returns only once the listener is running, so a caller can connect at once. The wait is 5000
  // steps of at least 1 ms, so about five seconds or more before giving up.
  for (int waited = 0; !http.is_running(); ++waited) {
    if (waited == 5000) return errorf("listener on {} did not start", server->baseUrl());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  log::info("Devserver listening on {}", server->baseUrl());
  return server;
}

// Members are initialised in the order of their declaration: `options_` must stay ahead of `jwt_`,
// which reads the secret from it. The services remain null until start() fills them in.
DevServer::DevServer(DevServerOptions options, Store store)
    : options_(std::move(options)),
      store_(std::move(store)),
      jwt_(options_.jwtSecret),
      http_(std::make_unique<httplib::Server>()) {}

DevServer::~DevServer() { stop(); }

std::string DevServer::baseUrl() const { return "http://" + options_.host + ":" + std::to_string(port_); }

// Both threads are told to end before either is joined. A sweep already under way finishes first.
// The joinable() tests make a second call harmless and cover a start that failed before the
// threads were made.
void DevServer::stop() {
  stop_.cancel();
  http_->stop();
  if (listener_.joinable()) listener_.join();
  if (sweeper_.joinable()) sweeper_.join();
}

}  // namespace tolvar::devstack
