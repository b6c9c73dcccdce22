#pragma once

// The GUI's single owner of the local daemon (`tolvarNotifierProvider`): it
// uses the daemon that already answers on the IPC port (Linux: the system
// service tolvar-daemon, whose journal it follows as the log), or else
// starts the daemon as a child process and keeps its output as the log,
// sends connect and disconnect commands to its IPC port, remembers the last
// anchor name and public flag in the preferences, and learns whether this
// machine is connected by looking the anchor name up in the backend's skiv
// details views. Everything runs on the GUI thread; no call blocks it.

#include <QObject>
#include <QPointer>
#include <QStringDecoder>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

#include "skiv/backend/result.h"
#include "skiv/daemon/ipc_request.h"
#include "skiv/daemon/tolvar_state.h"

class QProcess;
class QTimer;

namespace skiv {

class Preferences;
class RestClient;

// The controller's clocks, in whole "seconds" of `second` so that tests can
// run the same arithmetic in milliseconds.
struct DaemonTimings {
  std::chrono::milliseconds second{1000};
  int refreshEvery = 5;   // the state refresh started at construction
  int pollEvery = 3;      // the after-connect and after-disconnect polls
  int pollLimit = 30;     // a poll gives up at its first tick after this many whole seconds
  int replyTimeout = 30;  // one IPC exchange
  int probeTimeout = 2;   // the look for a daemon already on the port
};

struct DaemonOptions {
  QString program;          // the "daemon-path" setting; empty for the default
  QStringList arguments;    // none for the daemon's own port
  quint16 port = 3000;      // where the daemon takes IPC
  QUrl apiUrl;              // sent to the daemon as its API server
  int maxLogEntries = 10000;  // the oldest entries go first
  DaemonTimings timings;
  // Linux: a daemon that already answers on `port` (the system service) is
  // used instead of a child; its log is what `serviceLog` prints, for a
  // user allowed to read it (`mayReadServiceLog`; unset: root and the
  // groups adm and systemd-journal).
#ifdef Q_OS_LINUX
  bool useRunningDaemon = true;
#else
  bool useRunningDaemon = false;
#endif
  QStringList serviceLog{QStringLiteral("journalctl"), QStringLiteral("--unit=tolvar-daemon"),
                         QStringLiteral("--follow"),   QStringLiteral("--output=cat"),
                         QStringLiteral("--lines=200")};
  std::optional<bool> mayReadServiceLog;

  // The daemon on `port`: told so with --port unless it is its own 3000.
  static DaemonOptions forPort(quint16 port) {
    DaemonOptions options;
    options.port = port;
    if (port != 3000) options.arguments = QStringList{QStringLiteral("--port"), QString::number(port)};
    return options;
  }
};

class TolvarNotifier : public QObject {
  Q_OBJECT

 public:
  // Starts the state load from the preferences (`_loadState`) at once.
  TolvarNotifier(DaemonOptions options, Preferences& preferences, RestClient& rest, QObject* parent = nullptr);
  ~TolvarNotifier() override;

  const TolvarState& state() const noexcept { return state_; }
  // When each entry of `state().logs` arrived (milliseconds since the
  // epoch), entry for entry: the daemon's lines carry no time of their own.
  const QList<qint64>& logTimes() const noexcept { return logTimes_; }
  // How long a connect's or disconnect's poll waits, in (its) seconds.
  int pollLimit() const noexcept { return options_.timings.pollLimit; }

  // Never fail to the caller: a failure is a diagnostic record only.
  // `done` runs once the process has started or failed to, or the running
  // daemon was found. Stopping a daemon the GUI did not start (the
  // service) only lets go of it: the service is the system's.
  void startDaemon(std::function<void()> done = {});
  void stopDaemon();

  // The Exception texts of these follow the daemon protocol's wording;
  // callbacks run on `context` and not at all once it is gone.
  void connect(const QString& anchorToken, const QString& anchorName, const QString& domainName,
               const QString& region, bool isPublic, QObject* context, Callback<Done> done);
  void disconnect(QObject* context, Callback<Done> done);
  void fetchState(bool isPublic, QObject* context, Callback<Done> done);
  void clearLogs();

  void sendIpcRequest(tolvar::MessageType type, const QByteArray& body, QObject* context,
                      Callback<IpcResult> done);
  // The daemon's status (IPC_STATUS_REQUEST); a refusal is a failure with
  // the daemon's text. A daemon too old to know the request never answers:
  // the exchange's time-out ends it.
  void requestStatus(QObject* context, Callback<tolvar::IpcStatus> done);

  // Waits (bounded) for a stopped daemon to end; for the end of the program.
  void waitForExit(std::chrono::milliseconds limit);

 signals:
  void changed();
  // The daemon accepted a connect or disconnect, but its poll reached the
  // limit without the backend confirming the change: the screens say so,
  // since nothing else will. After a connect the unconfirmed tunnel has
  // been stopped by then, unless `state().tunnelUp` says it could not be.
  void pollGaveUp(bool connecting);

 private:
  void update(const std::function<void(TolvarState&)>& edit);
  void startChild(const std::function<void()>& finish);
  void useRunningDaemon(const std::function<void()>& finish);
  void appendLine(const QString& line);
  void loadState();
  void saveState();
  void startRefresh();
  // Asks the daemon for the overlay address while a tunnel is up.
  void refreshOverlayAddress();
  // `accepted`: the daemon took the command, so the backend should show it.
  void pollAfter(bool connecting, bool accepted);
  // IPC_STOP; `done` gets the daemon's refusal text or the exchange's failure.
  void sendStop(std::function<void(std::optional<QString>, std::optional<Failure>)> done);
  void stopUnconfirmed();
  void lookup(bool isPublic, QObject* context, Callback<bool> done);
  void appendOutput(QStringDecoder& decoder, const QByteArray& bytes);
  std::chrono::milliseconds seconds(int n) const { return options_.timings.second * n; }

  DaemonOptions options_;
  Preferences& preferences_;
  QPointer<RestClient> rest_;
  TolvarState state_;
  QList<qint64> logTimes_;
  QProcess* process_ = nullptr;
  QProcess* serviceLog_ = nullptr;  // the journal follower, while the service is used
  QStringDecoder stdoutDecoder_{QStringConverter::Utf8};
  QStringDecoder stderrDecoder_{QStringConverter::Utf8};
  QTimer* refresh_ = nullptr;
  QPointer<QTimer> connectPoll_;  // the wait for the backend to confirm an accepted start
};

}  // namespace skiv
