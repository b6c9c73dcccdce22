// How an anchor comes to life and ends: the start sequence, the heartbeat
// that keeps its session alive, and the teardown of everything it owns.
#include <algorithm>
#include <cctype>

#include "tolvar/anchor/anchor.h"
#include "tolvar/anchor/route.h"
#include "tolvar/anchor/stream.h"
#include "tolvar/anchor/tether.h"
#include "tolvar/broker/tls_context.h"
#include "tolvar/crypto/domain_key.h"
#include "tolvar/crypto/uuid.h"
#include "tolvar/log/logger.h"
#include "tolvar/runtime/task_pool.h"
#include "tolvar/runtime/timer_service.h"

namespace tolvar::anchor {
namespace {

// The broker URL "mqtts://<host>:<port>" must name a host a URL can carry.
Status checkKelmUrl(const std::string& host, int port) {
  const std::string url = fmt::format("mqtts://{}:{}", host, port);
  for (unsigned char c : host) {
    if (std::iscntrl(c) || std::isspace(c) || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') {
      return errorf("failed to parse kelm URL: parse \"{}\": invalid character \"{}\" in host name", url,
                    static_cast<char>(c));
    }
  }
  if (host.empty()) return errorf("failed to parse kelm URL: parse \"{}\": missing host", url);
  if (port <= 0 || port > 65535) return errorf("failed to parse kelm URL: parse \"{}\": invalid port", url);
  return success();
}

}  // namespace

Status Anchor::Start(std::string_view apiBaseURL, std::string_view anchorToken, std::string_view anchorName,
                     std::string_view domainName, std::string_view region, std::stop_token cancel) {
  // A stop that arrives while the start runs ends every wait of the anchor.
  std::stop_callback onCancel(cancel, [this] { ctx_.cancel(); });
  setOrdellEndpoint(std::string(apiBaseURL), std::string(anchorToken));
  // A session that expires stops the anchor from within its heartbeat.
  setStopFunction([self = weak_from_this()] {
    if (auto anchor = self.lock()) anchor->stopUnlessStopping();
  });
  return startSteps(anchorName, domainName, region);
}

Status Anchor::checkNotCancelled() const {
  if (ctx_.cancelled()) return runtime::cancelledError();
  return success();
}

Status Anchor::startSteps(std::string_view anchorName, std::string_view domainName, std::string_view region) {
  auto config = GetAnchorConfig(anchorName, domainName, region);
  if (!config) {
    log::error("Failed to fetch anchor config: {}", config.error());
    return std::move(config).error();
  }
  log::info("Anchor {} fetched config, anchor ID: {}", config->Name, config->ID);
  if (auto s = checkNotCancelled(); !s) return s;

  auto signature = crypto::uuidV4();
  if (!signature) {
    // Without randomness nothing of the mesh is safe to run.
    log::logger().text(log::Level::Fatal, fmt::format("random source failed: {}", signature.error()));
    std::abort();
  }
  signature_ = std::move(*signature);
  log::info("Anchor {} created signature: {}", config->Name, signature_);

  domainSignature_ = config->DomainID;
  auto key = crypto::deriveDomainKey(config->Domain);
  if (!key) return std::move(key).error();
  domainKey_.assign(key->begin(), key->end());

  auto lease = LeaseIP();
  if (!lease) {
    log::error("Failed to lease IP address: {}", lease.error());
    return std::move(lease).error();
  }
  log::info("Anchor {} leased IP address: {}", config->Name, lease->CIDR);
  if (auto s = checkNotCancelled(); !s) return s;

  if (portal_) {
    auto networks = FetchLocalNetworks();
    if (!networks) {
      log::error("Failed to fetch local networks: {}", networks.error());
    } else {
      for (const auto& network : *networks) (void)AddLocalNetwork(network.Subnet);
    }
    if (auto s = checkNotCancelled(); !s) return s;
  }

  if (auto s = Login(); !s) {
    log::error("Failed to login to portal: {}", s.error());
    return s;
  }
  log::info("Anchor {} logged in to portal", config->Name);
  if (auto s = checkNotCancelled(); !s) return s;

  if (auto s = connectBroker(*config); !s) return s;

  rtcConfig_ = resolveIceServers(options_.rtc, config->Name);
  {
    std::lock_guard lock(statusReadMutex_);
    Metrics_ = metrics::NewAnchorMetrics(config->Name);
  }
  auto self = weak_from_this();
  if (auto s = brokerConn_->startHandling([self](const broker::MqttMessage& publish, const broker::Envelope& envelope) {
        if (auto anchor = self.lock()) anchor->handleMsg(publish, envelope);
      });
      !s) {
    return s;
  }

  heartbeatThread_ = std::thread([this] { heartbeat(); });
  dispatcherThread_ = std::thread([this] { processOutboundQueue(); });
  dispatching_.store(true, std::memory_order_release);
  return success();
}

Status Anchor::connectBroker(const ordell::AnchorConfig& config) {
  auto tls = broker::buildClientTlsContext({config.CAPEM, config.CertPEM, config.KeyPEM, config.KelmHost});
  if (!tls) return std::move(tls).error();
  if (auto s = checkKelmUrl(config.KelmHost, config.KelmPort); !s) return s;

  tasks_ = std::make_unique<runtime::TaskPool>(options_.handlerThreads, 65536, "handlers");
  timers_ = std::make_unique<runtime::TimerService>(tasks_.get());
  dataPlane_ = std::make_unique<runtime::TaskPool>(options_.dataPlaneThreads, 65536, "data plane");
  discovery_ = std::make_unique<runtime::TaskPool>(options_.discoveryThreads, 65536, "discovery");
  relayDiscovery_ =
      std::make_unique<runtime::TaskPool>(options_.relayDiscoveryThreads, 65536, "relay discovery");

  broker::ControlPlaneSettings settings;
  settings.anchorName = config.Name;
  settings.signature = signature_;
  settings.domainTopic = domainSignature_;
  settings.domainKey = domainKey_;
  settings.timeout = timeout_;
  settings.mqtt.host = config.KelmHost;
  settings.mqtt.port = static_cast<uint16_t>(config.KelmPort);
  settings.mqtt.tls = std::move(*tls);
  settings.mqtt.reconnectDelay = options_.brokerReconnectDelay;
  settings.mqtt.firstReconnectDelay = options_.brokerFirstReconnectDelay;
  settings.mqtt.connectTimeout = options_.brokerConnectTimeout;
  auto plane = broker::ControlPlane::create(std::move(settings), *tasks_, ctx_.token());
  if (!plane) return std::move(plane).error();
  {
    std::lock_guard lock(statusReadMutex_);
    brokerConn_ = std::move(*plane);
  }

  return brokerConn_->waitConnected(runtime::Clock::now() + options_.firstConnectionWait);
}

void Anchor::heartbeat() {
  // Only copies outlive an iteration: a renewal answered 403 stops the
  // anchor from this thread, and its owner may let go of it meanwhile.
  const auto token = ctx_.token();
  const auto interval = options_.heartbeatInterval;
  const std::weak_ptr<Anchor> self = weak_from_this();
  auto retry = std::min(options_.heartbeatRetryDelay, interval);
  auto next = runtime::Clock::now() + interval;
  while (token.sleepUntil(next)) {
    auto anchor = self.lock();
    if (!anchor) return;
    auto renewed = anchor->renewSession();
    // A renewal abandoned because the anchor stops is no failure to report.
    if (!renewed && !(renewed.error().code() == Errc::cancelled && token.cancelled())) {
      log::error("Anchor {} failed to renew session: {}", anchor->name(), renewed.error());
    }
    if (!renewed) {
      next = runtime::Clock::now() + retry;
      retry = std::min(2 * retry, interval);
      continue;
    }
    retry = std::min(options_.heartbeatRetryDelay, interval);
    // Ticks missed during a slow renewal are dropped, not made up in a
    // burst: at most one renewal per interval.
    do {
      next += interval;
    } while (next <= runtime::Clock::now());
  }
}

void Anchor::networkChanged() {
  // Set by the start before the anchor is handed to anyone who calls this.
  if (!brokerConn_ || ctx_.cancelled()) return;
  log::info("Anchor {} sees a network change: reconnecting to kelm, renewing tethers", name());
  brokerConn_->reconnectNow();
  expireEach(tethers_);
}

void Anchor::Stop() {
  if (!beginStop()) {
    std::unique_lock lock(stopMutex_);
    stopFinished_.wait(lock, [this] { return stopDone_; });
    return;
  }
  runStop();
}

void Anchor::stopUnlessStopping() {
  // The heartbeat calls this after a 403: a stop already under way may be
  // joining the heartbeat right now, so waiting for it would never end.
  if (beginStop()) runStop();
}

bool Anchor::beginStop() { return !stopBegun_.exchange(true); }

void Anchor::runStop() {
  stopSteps();
  endThreads();
  std::lock_guard lock(stopMutex_);
  stopDone_ = true;
  stopFinished_.notify_all();
}

void Anchor::stopSteps() {
  const std::string anchorName = name();
  (void)ReleaseIP();
  if (session_.load()) (void)Logout();
  if (brokerConn_) {
    brokerConn_->stopHandling();
    log::info("Anchor {} unregistered handlers from router", anchorName);
    brokerConn_->disconnect();
    log::info("Anchor {} disconnected from kelm", anchorName);
  }
  httpClient_.closeIdleConnections();
  log::info("Anchor {} disconnected from ordell", anchorName);
  expireEach(routes_);
  log::info("Anchor {} cleared routes", anchorName);
  expireEach(egressStreams_);
  log::info("Anchor {} cleared egress streams", anchorName);
  expireEach(ingressStreams_);
  log::info("Anchor {} cleared ingress streams", anchorName);
  closeTethers();
  log::info("Anchor {} closed tethers", anchorName);
  stopEgressers();
  log::info("Anchor {} stopped egressers", anchorName);
  if (Metrics_) Metrics_->unregisterAll();
  ctx_.cancel();
  log::info("Anchor {} stopped", anchorName);
}

void Anchor::endThreads() {
  if (heartbeatThread_.joinable() && heartbeatThread_.get_id() != std::this_thread::get_id()) {
    heartbeatThread_.join();
  }
  if (dispatcherThread_.joinable()) dispatcherThread_.join();
  // Egressers' jobs end at once (their tokens are cancelled); discoveries
  // waiting for the broker end with Ctx.
  if (dataPlane_) dataPlane_->stop();
  if (discovery_) discovery_->stop();
  if (relayDiscovery_) relayDiscovery_->stop();
  // Handlers still running may reply through the broker: they finish before
  // the connection object goes.
  if (tasks_) tasks_->stop();
  // A message handled while the stop ran may have added an entry behind its
  // walks; none outlives the stop.
  expireEach(routes_);
  expireEach(egressStreams_);
  expireEach(ingressStreams_);
  closeTethers();
  stopEgressers();
  if (timers_) timers_->shutdown();
}

Anchor::~Anchor() {
  ctx_.cancel();
  if (heartbeatThread_.joinable()) {
    // The last owner let go on the heartbeat thread itself (after a 403).
    if (heartbeatThread_.get_id() == std::this_thread::get_id()) {
      heartbeatThread_.detach();
    } else {
      heartbeatThread_.join();
    }
  }
  if (dispatcherThread_.joinable()) dispatcherThread_.join();
  if (dataPlane_) dataPlane_->stop();
  if (discovery_) discovery_->stop();
  if (relayDiscovery_) relayDiscovery_->stop();
  if (tasks_) tasks_->stop();
  std::lock_guard lock(statusReadMutex_);
  brokerConn_.reset();
}

}  // namespace tolvar::anchor
