#pragma once

// The IPC server: listens on 127.0.0.1:3000 and takes two commands from the
// GUI, IPC_START (bring the client tunnel up) and IPC_STOP (tear it down),
// each answered with IPC_ACK "success" or IPC_NACK and the error text; and
// IPC_STATUS_REQUEST, answered with IPC_STATUS (the tunnel's state).
//
// Threads: one accept thread and one thread per connection. Commands from
// different connections are serialised by one lock held across each start
// and stop; a stop that arrives while a start runs cancels that start and
// waits for it. A status request never waits for that lock: a start may
// take many seconds, and "connecting" is then the answer.
//
// Every local process can reach the port, so each connection is asked for
// the local user behind it (peer_user.h): only administrators, the daemon's
// own user and the users and groups of its settings are served; anyone
// else's command is answered IPC_NACK with who may. A connection must
// complete each frame within the idle bound or it is closed, and each user
// holds at most a small share of the connections.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tolvar-daemon/daemon/local_user.h"
#include "tolvar-daemon/daemon/once_per_interval.h"
#include "tolvar-daemon/daemon/skiv.h"
#include "tolvar/base/result.h"
#include "tolvar/net/tcp.h"
#include "tolvar/proto/tolvar.pb.h"
#include "tolvar/wire/frame.h"

namespace tolvar::daemon {

struct DaemonOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 3000;
  // How long an accept waits before its next pass, and the idle bound: how
  // long a connection may take to complete a frame (pre-header, header and
  // body) before it is closed.
  std::chrono::milliseconds acceptDeadline{5000};
  std::chrono::milliseconds readDeadline{5000};
  // The GUI needs one or two connections at a time; beyond this many the
  // newest is closed at once, so idle clients cannot use up the process's
  // descriptors and threads. Each local user holds at most its share, so
  // one user's connections never lock another out.
  size_t maxConnections = 64;
  size_t maxConnectionsPerUser = 8;
  // Who may command. NewDaemon fills in what is empty: the daemon's user
  // (the one this process runs as), the platform's administrators and the
  // settings file's path.
  ControlPolicy policy;
  // The local user behind a connection (empty: the kernel's answer). A
  // connection whose user cannot be told is closed at once.
  std::function<Result<LocalUser>(const net::TcpSocket&)> identifyPeer;
  // Refusals of one user, and HTTP requests, log once per interval.
  std::chrono::milliseconds refusalLogInterval{60000};
  // After a failed accept (descriptors used up, for one) the loop waits
  // before the next pass, doubling from the first to the last bound.
  std::chrono::milliseconds acceptBackoffFirst{5};
  std::chrono::milliseconds acceptBackoffLast{1000};
  // How the accept loop takes a connection from the listener (empty: the
  // listener's accept). Tests put failures in its way: a process out of
  // descriptors also starves the sanitizers that check it.
  std::function<Result<net::TcpSocket>(net::TcpListener&, net::Clock::time_point)> accept;
  wire::FrameLimits limits{};
  SkivFactory newSkiv = NewSkiv;
};

class Daemon {
 public:
  // Binds the listener; its failure is the caller's to report (the program
  // entry ends the process with it). Logs "Started daemon on <address>".
  static Result<std::unique_ptr<Daemon>> NewDaemon(DaemonOptions options = {});

  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the accept thread and returns at once.
  void Start();
  // Stops the tunnel (cancelling a start in progress), closes the listener,
  // ends every connection thread and waits for them. Idempotent.
  void Stop();

  std::string localAddress() const { return listener_.localAddress(); }
  // The tunnel's anchor state (for the metrics page); none without a
  // started tunnel. Never waits for a start or stop in progress.
  std::optional<anchor::AnchorStatus> anchorStatus();
  uint16_t localPort() const noexcept { return listener_.localPort(); }

 private:
  struct Connection {
    Connection(net::TcpSocket s, LocalUser u, bool control)
        : socket(std::move(s)), user(std::move(u)), mayControl(control) {}
    net::TcpSocket socket;
    const LocalUser user;
    const bool mayControl;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  Daemon(DaemonOptions options, net::TcpListener listener);

  void acceptConnections();
  // Serves `socket` on a thread of its own, or closes it when its user is
  // unknown, a bound is reached or no thread can be made.
  void admitConnection(net::TcpSocket socket);
  // Waits (until the daemon stops) before the next accept; false once stopped.
  bool backOff(std::chrono::milliseconds delay);
  void reapFinishedConnectionsLocked();
  void handleConnection(Connection& connection);
  void processRequest(Connection& connection, const Header& header, std::string_view body);
  void handleIpcStart(net::TcpSocket& conn, std::string_view data);
  void handleIpcStop(net::TcpSocket& conn, std::string_view data);
  void handleIpcStatus(net::TcpSocket& conn);
  // The started tunnel is shown to status requests, or hidden before it
  // stops (under statusMutex_, so no reader still uses it).
  void publishTunnel(Skiv* tunnel);
  Status startTunnel(const SkivStartParams& params);
  Status runStart(const SkivStartParams& params, std::stop_token cancel);
  void respond(net::TcpSocket& conn, const Status& result);
  void replyMessage(net::TcpSocket& conn, MessageType type, std::string_view body);
  void cancelPendingStarts();

  const DaemonOptions options_;
  net::TcpListener listener_;
  std::stop_source ctx_;

  // The tunnel slot. commandMutex_ is held across each whole start and stop.
  std::mutex commandMutex_;
  std::unique_ptr<Skiv> skiv_;
  bool stopping_ = false;

  // The cancellations of the starts that run or wait for commandMutex_;
  // guarded by a lock of their own so a stop reaches them without waiting.
  std::mutex startMutex_;
  std::vector<std::stop_source*> pendingStarts_;

  // What status requests read: the tunnel once started, until it stops.
  std::mutex statusMutex_;
  Skiv* publishedTunnel_ = nullptr;
  std::atomic<int> startsRunning_{0};

  std::thread acceptThread_;
  std::mutex backoffMutex_;
  std::condition_variable backoffWake_;
  std::mutex connectionsMutex_;
  std::list<Connection> connections_;
  OncePerInterval refusalLog_;
  std::once_flag stopOnce_;
};

}  // namespace tolvar::daemon
