#include "tolvar-daemon/daemon/daemon.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "tolvar-daemon/daemon/daemon_settings.h"
#include "tolvar-daemon/daemon/peer_user.h"
#include "tolvar-daemon/daemon/status_reply.h"
#include "tolvar/log/logger.h"

namespace tolvar::daemon {
namespace {

constexpr std::string_view kSuccess = "success";
// Bodies are read in pieces of this size, so a frame that claims a large body
// costs memory only as its bytes arrive.
constexpr size_t kBodyChunk = 64 * 1024;

Result<std::string> readBody(net::TcpSocket& conn, uint32_t length, net::Clock::time_point deadline) {
  std::string body;
  while (body.size() < length) {
    const size_t start = body.size();
    body.resize(start + std::min<size_t>(kBodyChunk, length - start));
    auto span = std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()) + start, body.size() - start);
    if (auto s = conn.readExact(span, deadline); !s) return std::move(s).error();
  }
  return body;
}

// A browser or a web page's request reaching the port: the pre-header is
// the start of an HTTP request line ("GET ", "POST", "OPTI"...).
bool isHttpRequestLine(std::span<const uint8_t> preHeader) {
  return std::ranges::all_of(preHeader, [](uint8_t c) { return (c >= 'A' && c <= 'Z') || c == ' '; });
}

}  // namespace

Result<std::unique_ptr<Daemon>> Daemon::NewDaemon(DaemonOptions options) {
  net::initializeNetworking();
  if (options.policy.daemonUser.id.empty()) {
    auto self = currentUser();
    if (!self) return self.error().wrap("cannot tell which user this daemon runs as: ");
    options.policy.daemonUser = std::move(*self);
  }
  if (options.policy.administrators.empty()) options.policy.administrators = administratorsName();
  if (options.policy.settingsPath.empty()) options.policy.settingsPath = defaultSettingsPath();
  if (!options.identifyPeer) options.identifyPeer = peerUser;
  auto listener = net::TcpListener::listen(options.host, options.port);
  if (!listener) return std::move(listener).error();
  log::info("Started daemon on {}", listener->localAddress());
  return std::unique_ptr<Daemon>(new Daemon(std::move(options), std::move(*listener)));
}

Daemon::Daemon(DaemonOptions options, net::TcpListener listener)
    : options_(std::move(options)), listener_(std::move(listener)), refusalLog_(options_.refusalLogInterval) {}

Daemon::~Daemon() { Stop(); }

void Daemon::Start() { acceptThread_ = std::thread([this] { acceptConnections(); }); }

void Daemon::Stop() {
  std::call_once(stopOnce_, [this] {
    cancelPendingStarts();
    {
      std::lock_guard lock(commandMutex_);
      stopping_ = true;
      publishTunnel(nullptr);
      if (skiv_) {
        (void)skiv_->Stop();
        skiv_.reset();
      }
    }
    // Cancelled first: the accept that the interrupt ends sees the stop and
    // is not logged as a failure.
    ctx_.request_stop();
    listener_.interrupt();
    if (acceptThread_.joinable()) acceptThread_.join();

    // Wake every connection blocked in a read; each sees the cancelled token
    // and ends with its log line.
    std::lock_guard lock(connectionsMutex_);
    for (Connection& c : connections_) c.socket.interrupt();
    for (Connection& c : connections_) {
      if (c.thread.joinable()) c.thread.join();
    }
    connections_.clear();
    listener_.close();
  });
}

void Daemon::acceptConnections() {
  std::chrono::milliseconds backoff{0};
  while (!ctx_.stop_requested()) {
    {
      // Ended connections give their descriptors back here, also while
      // accepting fails for want of descriptors.
      std::lock_guard lock(connectionsMutex_);
      reapFinishedConnectionsLocked();
    }
    const auto deadline = net::Clock::now() + options_.acceptDeadline;
    auto conn = options_.accept ? options_.accept(listener_, deadline) : listener_.accept(deadline);
    if (!conn) {
      if (conn.error().code() == Errc::timeout) continue;
      if (ctx_.stop_requested()) break;
      log::error("Failed to accept IPC connection: {}", conn.error());
      // The pending client is still there and the next accept would fail at
      // once: wait before retrying, longer each time, so that the loop
      // neither spins nor floods the log.
      backoff = backoff.count() == 0 ? options_.acceptBackoffFirst : std::min(backoff * 2, options_.acceptBackoffLast);
      if (!backOff(backoff)) break;
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    admitConnection(std::move(*conn));
  }
  log::info("Daemon IPC listener stopped");
}

bool Daemon::backOff(std::chrono::milliseconds delay) {
  // Registered before the lock is taken: it runs at once if the stop came.
  std::stop_callback wake(ctx_.get_token(), [this] {
    std::lock_guard lock(backoffMutex_);
    backoffWake_.notify_all();
  });
  std::unique_lock lock(backoffMutex_);
  return !backoffWake_.wait_for(lock, delay, [this] { return ctx_.stop_requested(); });
}

void Daemon::admitConnection(net::TcpSocket socket) {
  // Asked at once, while the peer's socket is surely still open.
  auto user = options_.identifyPeer(socket);
  if (!user) {
    if (refusalLog_.allow("unidentified")) log::warn("Closed an IPC connection of an unknown user: {}", user.error());
    return;
  }
  const bool control = mayControl(*user, options_.policy);

  std::lock_guard lock(connectionsMutex_);
  reapFinishedConnectionsLocked();
  if (connections_.size() >= options_.maxConnections) {
    log::error("Refused IPC connection: {} connections are open", connections_.size());
    return;  // closing the socket tells the client
  }
  const auto ofUser = std::ranges::count_if(connections_, [&](const Connection& c) { return c.user.id == user->id; });
  if (static_cast<size_t>(ofUser) >= options_.maxConnectionsPerUser) {
    if (refusalLog_.allow("share " + user->id)) {
      log::error("Refused IPC connection: user {} has {} connections open", user->name, ofUser);
    }
    return;
  }
  Connection& connection = connections_.emplace_back(std::move(socket), std::move(*user), control);
  try {
    connection.thread = std::thread([this, &connection] {
      handleConnection(connection);
      connection.finished.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    // Out of threads: this client is dropped, the daemon and its tunnel go on.
    log::error("Failed to serve IPC connection: {}", e.what());
    connections_.pop_back();
  }
}

void Daemon::reapFinishedConnectionsLocked() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->finished.load(std::memory_order_acquire)) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Daemon::handleConnection(Connection& connection) {
  net::TcpSocket& conn = connection.socket;
  while (!ctx_.stop_requested()) {
    // One deadline covers the pre-header, the header and the body.
    const auto deadline = net::Clock::now() + options_.readDeadline;

    std::array<uint8_t, wire::kPreHeaderSize> preHeader{};
    size_t received = 0;
    if (auto s = conn.readExact(preHeader, deadline, &received); !s) {
      // An idle connection holds a thread and a share of the bound: past the
      // idle bound without a whole frame it is closed. The GUI opens a
      // connection per command and writes its frame at once.
      if (s.error().code() == Errc::timeout) {
        log::debug("Closed an IPC connection idle for the bound ({} bytes)", received);
      }
      break;
    }
    if (isHttpRequestLine(preHeader)) {
      if (refusalLog_.allow("http")) log::warn("Closed an HTTP request on the IPC port: it takes only IPC frames");
      break;
    }

    const uint32_t headerLength = wire::readPreHeader(preHeader);
    if (auto s = wire::checkHeaderLength(headerLength, options_.limits); !s) {
      log::error("Failed to read IPC frame: {}", s.error());
      break;
    }
    std::string headerBytes(headerLength, '\0');
    if (auto s = conn.readExact(std::span(reinterpret_cast<uint8_t*>(headerBytes.data()), headerLength), deadline);
        !s) {
      break;
    }
    auto header = wire::decodeHeader(headerBytes);
    if (!header) {
      log::error("Failed to unmarshal header: {}", header.error());
      break;
    }
    if (auto s = wire::checkBodyLength(header->length(), options_.limits); !s) {
      log::error("Failed to read IPC frame: {}", s.error());
      break;
    }
    auto body = readBody(conn, header->length(), deadline);
    if (!body) break;

    processRequest(connection, *header, *body);
  }
  if (ctx_.stop_requested()) log::info("Daemon IPC connection stopped");
  // The peer sees the close now; the handle itself is released when the
  // connection is reaped, so Stop may still interrupt it without a race.
  conn.interrupt();
}

void Daemon::processRequest(Connection& connection, const Header& header, std::string_view body) {
  net::TcpSocket& conn = connection.socket;
  const bool command = header.type() == IPC_START || header.type() == IPC_STOP || header.type() == IPC_STATUS_REQUEST;
  if (command && !connection.mayControl) {
    // Refused before the body is even decoded: the command has no effect.
    const LocalUser& user = connection.user;
    if (refusalLog_.allow("user " + user.id)) {
      log::warn("Refused IPC commands of user {} (id {}): only {} may control the daemon", user.name, user.id,
                whoMayControl(options_.policy));
    }
    respond(conn, Error(refusalText(user, options_.policy), Errc::forbidden));
    return;
  }
  switch (header.type()) {
    case IPC_START: handleIpcStart(conn, body); break;
    case IPC_STOP: handleIpcStop(conn, body); break;
    case IPC_STATUS_REQUEST: handleIpcStatus(conn); break;
    default: break;  // not a command: no reply, the connection goes on
  }
}

void Daemon::handleIpcStart(net::TcpSocket& conn, std::string_view data) {
  IpcStart request;
  if (auto s = wire::decodeBody(data, request); !s) {
    log::error("Failed to unmarshal IPC start request: {}", s.error());
    respond(conn, s);
    return;
  }
  respond(conn, startTunnel(SkivStartParams{
                    .apiBaseUrl = request.api_base_url(),
                    .anchorToken = request.anchor_token(),
                    .anchorName = request.anchor_name(),
                    .domainName = request.domain_name(),
                    .region = request.region(),
                    .isPublic = request.public_(),
                }));
}

Status Daemon::startTunnel(const SkivStartParams& params) {
  // Registered before waiting for the command lock: a stop that arrives
  // after this request cancels it, whether it runs already or still waits.
  std::stop_source cancel;
  {
    std::lock_guard lock(startMutex_);
    pendingStarts_.push_back(&cancel);
  }
  startsRunning_.fetch_add(1);
  Status started = runStart(params, cancel.get_token());
  startsRunning_.fetch_sub(1);
  {
    std::lock_guard lock(startMutex_);
    std::erase(pendingStarts_, &cancel);
  }
  return started;
}

Status Daemon::runStart(const SkivStartParams& params, std::stop_token cancel) {
  std::lock_guard command(commandMutex_);
  if (stopping_) return Error("daemon is stopping");
  if (cancel.stop_requested()) return Error("start cancelled by a stop request", Errc::cancelled);
  if (skiv_) {
    if (!skiv_->Ended()) return Error("a tunnel is already running: stop it before starting another");
    // Its anchor ended by itself (the session expired): clear its routes and
    // adapter away so the user is not stuck behind a dead tunnel.
    log::info("Stopping the ended tunnel before a new start");
    publishTunnel(nullptr);
    if (auto s = skiv_->Stop(); !s) log::error("Failed to stop skiv: {}", s.error());
    skiv_.reset();
  }

  skiv_ = options_.newSkiv();
  Status started = skiv_->Start(params, cancel);
  if (!started) {
    log::error("Failed to start skiv: {}", started.error());
    (void)skiv_->Stop();
    skiv_.reset();
  } else {
    publishTunnel(skiv_.get());
  }
  return started;
}

void Daemon::cancelPendingStarts() {
  std::lock_guard lock(startMutex_);
  for (std::stop_source* start : pendingStarts_) start->request_stop();
}

void Daemon::handleIpcStop(net::TcpSocket& conn, std::string_view /*data*/) {
  cancelPendingStarts();
  Status result;
  {
    std::lock_guard command(commandMutex_);
    if (skiv_) {
      publishTunnel(nullptr);
      result = skiv_->Stop();
      if (result) {
        skiv_.reset();
      } else {
        log::error("Failed to stop skiv: {}", result.error());
      }
    }
  }
  respond(conn, result);
}

void Daemon::publishTunnel(Skiv* tunnel) {
  std::lock_guard lock(statusMutex_);
  publishedTunnel_ = tunnel;
}

std::optional<anchor::AnchorStatus> Daemon::anchorStatus() {
  std::lock_guard lock(statusMutex_);
  return publishedTunnel_ != nullptr ? publishedTunnel_->status() : std::nullopt;
}

void Daemon::handleIpcStatus(net::TcpSocket& conn) {
  // The request has no fields: its body, whatever it holds, is not read.
  IpcStatus reply;
  {
    std::lock_guard lock(statusMutex_);
    if (publishedTunnel_ != nullptr) {
      auto anchor = publishedTunnel_->status();
      const std::string_view state = publishedTunnel_->Ended() ? "ended" : anchor ? "connected" : "connecting";
      reply = statusReply(state, anchor, publishedTunnel_->deviceName());
    } else {
      reply = statusReply(startsRunning_.load() > 0 ? "connecting" : "no tunnel", std::nullopt, "");
    }
  }
  std::string body;
  if (!reply.SerializeToString(&body)) {
    log::error("Failed to marshal IPC status: {}", "failed to encode message body");
    body.clear();
  }
  replyMessage(conn, IPC_STATUS, body);
}

void Daemon::respond(net::TcpSocket& conn, const Status& result) {
  IpcResponse response;
  response.set_response(result ? std::string(kSuccess) : result.error().text());
  std::string body;
  if (!response.SerializeToString(&body)) {
    log::error("Failed to marshal IPC response: {}", "failed to encode message body");
    body.clear();
  }
  replyMessage(conn, result ? IPC_ACK : IPC_NACK, body);
}

void Daemon::replyMessage(net::TcpSocket& conn, MessageType type, std::string_view body) {
  // One buffer, one write. A client that has already gone away is not an
  // error of ours: it reports its own time-out.
  (void)conn.writeAll(wire::encodeFrame(type, body));
}

}  // namespace tolvar::daemon
