#include "skiv/daemon/tolvar_notifier.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

#include "skiv/backend/log.h"
#include "skiv/backend/preferences.h"
#include "skiv/backend/rest_client.h"
#include "skiv/daemon/ansi_colors.h"
#include "skiv/daemon/daemon_program.h"

namespace skiv {

namespace {

const QString kBusy = QStringLiteral("Daemon is busy, please wait for it to finish");
const QString kAnchorNameKey = QStringLiteral("anchorName");
const QString kPublicKey = QStringLiteral("public");

// A daemon asked to stop that does not end in this time is killed.
constexpr int kTerminateGraceMs = 5000;

std::optional<QString> optionalText(const QJsonValue& value) {
  if (value.isString()) return value.toString();
  return std::nullopt;
}

// Runs `done` on the next turn of the event loop, on `context`.
template <typename T>
void answerLater(QObject* context, Callback<T> done, Result<T> result) {
  QTimer::singleShot(0, context, [done = std::move(done), result = std::move(result)] { done(result); });
}

}  // namespace

TolvarNotifier::TolvarNotifier(DaemonOptions options, Preferences& preferences, RestClient& rest, QObject* parent)
    : QObject(parent), options_(std::move(options)), preferences_(preferences), rest_(&rest) {
  loadState();
}

TolvarNotifier::~TolvarNotifier() {
  // A child cannot outlive its QProcess; end it here rather than in the
  // QProcess destructor, which would complain about it.
  for (QProcess* process : findChildren<QProcess*>()) {
    if (process->state() == QProcess::NotRunning) continue;
    process->disconnect(this);
    process->kill();
    process->waitForFinished(1000);
  }
}

void TolvarNotifier::update(const std::function<void(TolvarState&)>& edit) {
  const bool wasUp = state_.isConnected || state_.tunnelUp;
  TolvarState next = state_;
  edit(next);
  const bool up = next.isConnected || next.tunnelUp;
  if (!up) next.overlayAddress.reset();
  state_ = std::move(next);
  emit changed();
  if (up && !wasUp) refreshOverlayAddress();
}

void TolvarNotifier::requestStatus(QObject* context, Callback<tolvar::IpcStatus> done) {
  sendIpcRequest(tolvar::IPC_STATUS_REQUEST, QByteArray(), context,
                 [done = std::move(done)](Result<IpcResult> result) {
                   if (!result) {
                     done(result.failure());
                     return;
                   }
                   if (result.value().header.type() != tolvar::IPC_STATUS) {
                     done(failure(QString::fromStdString(result.value().response.response())));
                     return;
                   }
                   tolvar::IpcStatus status;
                   if (!status.ParseFromString(result.value().body)) {
                     done(failure(QStringLiteral("Failed to read the daemon's status")));
                     return;
                   }
                   done(std::move(status));
                 });
}

void TolvarNotifier::refreshOverlayAddress() {
  requestStatus(this, [this](Result<tolvar::IpcStatus> status) {
    if (!status) {
      qCDebug(lcDaemon).noquote() << "Status request failed:" << status.failure().text();
      return;
    }
    // The leased address without its prefix length: what a peer dials.
    const QString cidr = QString::fromStdString(status.value().anchor().overlay_address());
    const QString address = cidr.section(QLatin1Char('/'), 0, 0);
    if (address.isEmpty() || !(state_.isConnected || state_.tunnelUp) || state_.overlayAddress == address) return;
    update([&](TolvarState& s) { s.overlayAddress = address; });
  });
}

void TolvarNotifier::startDaemon(std::function<void()> done) {
  auto finish = [done = std::move(done)] {
    if (done) done();
  };
  if (state_.isRunning) {
    finish();
    return;
  }
  if (!options_.useRunningDaemon) {
    startChild(finish);
    return;
  }
  // A daemon that already answers on the port (the system service) is the
  // one to use: a child could not take the port anyway. Only a connection
  // tells: neither IPC command may be sent just to look.
  auto* probe = new QTcpSocket(this);
  auto* limit = new QTimer(probe);
  limit->setSingleShot(true);
  auto decided = std::make_shared<bool>(false);
  auto decide = [this, probe, decided, finish](bool answered) {
    if (*decided) return;
    *decided = true;
    probe->abort();
    probe->deleteLater();
    if (state_.isRunning) {
      finish();
    } else if (answered) {
      useRunningDaemon(finish);
    } else {
      startChild(finish);
    }
  };
  QObject::connect(probe, &QTcpSocket::connected, this, [decide] { decide(true); });
  QObject::connect(probe, &QTcpSocket::errorOccurred, this, [decide] { decide(false); });
  QObject::connect(limit, &QTimer::timeout, this, [decide] { decide(false); });
  limit->start(seconds(options_.timings.probeTimeout));
  probe->connectToHost(QHostAddress(QHostAddress::LocalHost), options_.port);
}

void TolvarNotifier::useRunningDaemon(const std::function<void()>& finish) {
  update([this](TolvarState& s) {
    s.isRunning = true;
    s.isService = true;
    s.daemonWhere = QStringLiteral("System service tolvar-daemon, on 127.0.0.1:%1").arg(options_.port);
  });
  const bool mayRead = options_.mayReadServiceLog.value_or(mayReadSystemJournal());
  if (!mayRead || options_.serviceLog.isEmpty()) {
    appendLine(QStringLiteral("The daemon runs as the system service tolvar-daemon. Its log is in the system "
                              "journal, which members of the groups adm and systemd-journal may read: "
                              "journalctl -u tolvar-daemon -f"));
    finish();
    return;
  }
  auto* follower = new QProcess(this);
  serviceLog_ = follower;
  stdoutDecoder_ = QStringDecoder(QStringConverter::Utf8);
  stderrDecoder_ = QStringDecoder(QStringConverter::Utf8);
  QObject::connect(follower, &QProcess::readyReadStandardOutput, this,
                   [this, follower] { appendOutput(stdoutDecoder_, follower->readAllStandardOutput()); });
  QObject::connect(follower, &QProcess::readyReadStandardError, this,
                   [this, follower] { appendOutput(stderrDecoder_, follower->readAllStandardError()); });
  QObject::connect(follower, &QProcess::errorOccurred, this, [this, follower](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    appendLine(QStringLiteral("Cannot follow the daemon's log (%1): %2")
                   .arg(options_.serviceLog.join(QLatin1Char(' ')), follower->errorString()));
  });
  follower->start(options_.serviceLog.first(), options_.serviceLog.mid(1));
  finish();
}

void TolvarNotifier::appendLine(const QString& line) {
  QStringDecoder decoder(QStringConverter::Utf8);
  appendOutput(decoder, (line + QLatin1Char('\n')).toUtf8());
}

void TolvarNotifier::startChild(const std::function<void()>& finish) {
  const Result<QString> program = prepareDaemonProgram(options_.program);
  if (!program) {
    qCWarning(lcDaemon).noquote() << "Failed to start daemon" << program.failure().text();
    finish();
    return;
  }
  auto* process = new QProcess(this);
  stdoutDecoder_ = QStringDecoder(QStringConverter::Utf8);
  stderrDecoder_ = QStringDecoder(QStringConverter::Utf8);
  QObject::connect(process, &QProcess::readyReadStandardOutput, this,
                   [this, process] { appendOutput(stdoutDecoder_, process->readAllStandardOutput()); });
  QObject::connect(process, &QProcess::readyReadStandardError, this,
                   [this, process] { appendOutput(stderrDecoder_, process->readAllStandardError()); });
  QObject::connect(process, &QProcess::started, this, [this, process, finish, path = *program] {
    process_ = process;
    update([process, &path](TolvarState& s) {
      s.isRunning = true;
      s.isService = false;
      s.daemonWhere = QStringLiteral("Started by this app: %1").arg(path);
      s.process = process;
    });
    finish();
  });
  QObject::connect(process, &QProcess::errorOccurred, this, [this, process, finish](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    qCWarning(lcDaemon).noquote() << "Failed to start daemon" << process->errorString();
    process->deleteLater();
    finish();
  });
  // A daemon that ends by itself is no longer running: the state says so
  // rather than offering to connect through a process that is gone.
  QObject::connect(process, &QProcess::finished, this, [this, process](int code, QProcess::ExitStatus status) {
    if (process != process_) return;
    qCWarning(lcDaemon) << "The daemon ended by itself; exit code" << code
                        << (status == QProcess::CrashExit ? "(crashed)" : "");
    process_ = nullptr;
    process->deleteLater();
    update([](TolvarState& s) {
      s.isRunning = false;
      s.daemonWhere.clear();
      s.isConnected = false;
      s.tunnelUp = false;
      s.process = nullptr;
    });
  });
  process->start(*program, options_.arguments);
}

void TolvarNotifier::stopDaemon() {
  if (!state_.isRunning) return;
  if (QProcess* follower = serviceLog_) {
    serviceLog_ = nullptr;
    follower->disconnect(this);
    QObject::connect(follower, &QProcess::finished, follower, &QObject::deleteLater);
    follower->kill();
  }
  if (QProcess* process = process_) {
    process_ = nullptr;
    // Its remaining output and its end no longer concern the state.
    process->disconnect(this);
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    QTimer::singleShot(kTerminateGraceMs, process, [process] { process->kill(); });
    process->terminate();
  }
  update([](TolvarState& s) {
    s.isRunning = false;
    s.isService = false;
    s.daemonWhere.clear();
    s.isConnected = false;
    s.tunnelUp = false;
    s.process = nullptr;
    s.anchorName.reset();
  });
}

void TolvarNotifier::waitForExit(std::chrono::milliseconds limit) {
  for (QProcess* process : findChildren<QProcess*>()) {
    if (process->state() == QProcess::NotRunning) continue;
    if (!process->waitForFinished(static_cast<int>(limit.count()))) {
      process->kill();
      process->waitForFinished(1000);
    }
  }
}

void TolvarNotifier::appendOutput(QStringDecoder& decoder, const QByteArray& bytes) {
  QString text = decoder(bytes);
  if (decoder.hasError()) {
    qCWarning(lcDaemon) << "Daemon output that is not valid UTF-8 was dropped";
    decoder = QStringDecoder(QStringConverter::Utf8);
    return;
  }
  if (text.isEmpty()) return;  // only the first bytes of a character so far
  const int limit = options_.maxLogEntries;
  logTimes_.append(QDateTime::currentMSecsSinceEpoch());
  if (logTimes_.size() > limit) logTimes_.remove(0, logTimes_.size() - limit);
  update([&text, limit](TolvarState& s) {
    s.logs.append(stripAnsiColors(text));
    if (s.logs.size() > limit) s.logs.remove(0, s.logs.size() - limit);
  });
}

void TolvarNotifier::clearLogs() {
  logTimes_.clear();
  update([](TolvarState& s) { s.logs.clear(); });
}

void TolvarNotifier::sendIpcRequest(tolvar::MessageType type, const QByteArray& body, QObject* context,
                                    Callback<IpcResult> done) {
  skiv::sendIpcRequest(IpcEndpoint{options_.port, seconds(options_.timings.replyTimeout)}, type, body, context,
                       std::move(done));
}

void TolvarNotifier::connect(const QString& anchorToken, const QString& anchorName, const QString& domainName,
                             const QString& region, bool isPublic, QObject* context, Callback<Done> done) {
  const QString prefix = QStringLiteral("Failed to connect: ");
  if (state_.isBusy) {
    // Another connect or disconnect runs; its busy flag and its poll stay
    // as they are.
    answerLater<Done>(context, std::move(done), failure(prefix + failure(kBusy).text()));
    return;
  }
  // A tunnel the daemon accepted counts as a connection until the daemon
  // says it is down, confirmed by the backend or not.
  const bool alreadyUp = state_.isConnected || state_.tunnelUp;
  update([&](TolvarState& s) {
    s.isBusy = true;
    s.anchorName = anchorName;
    s.isPublic = isPublic;
    if (!alreadyUp) {
      s.connecting = true;
      s.tunnelDomain = domainName;
      s.tunnelRegion = region;
    }
  });
  QPointer<QObject> caller(context);
  auto finish = [this, caller, prefix, done = std::move(done)](std::optional<Failure> cause) {
    if (cause) {
      update([](TolvarState& s) {
        s.isBusy = false;
        s.connecting = false;
      });
    } else {
      update([](TolvarState& s) { s.tunnelUp = true; });
    }
    saveState();
    pollAfter(true, !cause);
    if (!caller) return;
    if (cause) {
      done(failure(prefix + cause->text()));
    } else {
      done(Done{});
    }
  };
  if (!state_.isRunning || alreadyUp) {
    QTimer::singleShot(0, this, [finish] { finish(failure(QStringLiteral("Daemon is not running, or already connected"))); });
    return;
  }
  tolvar::IpcStart start;
  start.set_api_base_url(options_.apiUrl.toString().toStdString());
  start.set_anchor_token(anchorToken.toStdString());
  start.set_anchor_name(anchorName.toStdString());
  start.set_domain_name(domainName.toStdString());
  start.set_region(region.toStdString());
  start.set_public_(isPublic);
  const std::string body = start.SerializeAsString();
  sendIpcRequest(tolvar::IPC_START, QByteArray::fromStdString(body), this, [finish](Result<IpcResult> reply) {
    if (!reply) {
      finish(reply.failure());
    } else if (reply->header.type() != tolvar::IPC_ACK) {
      finish(failure(QString::fromStdString(reply->response.response())));
    } else {
      finish(std::nullopt);
    }
  });
}

void TolvarNotifier::disconnect(QObject* context, Callback<Done> done) {
  // The wait for the backend to confirm an accepted start is no reason to
  // refuse: the tunnel is up, and the user may want out of it.
  const bool confirming = connectPoll_ && state_.tunnelUp;
  if (state_.isBusy && !confirming) {
    answerLater<Done>(context, std::move(done), failure(kBusy));
    return;
  }
  if (confirming) {
    connectPoll_->stop();
    connectPoll_->deleteLater();
    connectPoll_ = nullptr;
  }
  update([](TolvarState& s) {
    s.isBusy = true;
    s.connecting = false;
  });
  const QString prefix = QStringLiteral("Failed to disconnect: ");
  QPointer<QObject> caller(context);
  // The busy flag stays set on failure too: the poll clears it.
  auto finish = [this, caller, prefix, done = std::move(done)](std::optional<Failure> cause) {
    saveState();
    pollAfter(false, !cause);
    if (!caller) return;
    if (cause) {
      done(failure(prefix + cause->text()));
    } else {
      done(Done{});
    }
  };
  if (!state_.isRunning || (!state_.isConnected && !state_.tunnelUp)) {
    QTimer::singleShot(0, this, [finish] { finish(failure(QStringLiteral("Daemon is not running, or not connected"))); });
    return;
  }
  sendStop([finish, prefix](std::optional<QString> refusal, std::optional<Failure> cause) {
    if (cause) {
      finish(cause);
    } else if (refusal) {
      finish(failure(prefix + *refusal));
    } else {
      finish(std::nullopt);
    }
  });
}

void TolvarNotifier::sendStop(std::function<void(std::optional<QString>, std::optional<Failure>)> done) {
  sendIpcRequest(tolvar::IPC_STOP, QByteArray::fromStdString(tolvar::IpcStop().SerializeAsString()), this,
                 [this, done = std::move(done)](Result<IpcResult> reply) {
                   if (!reply) {
                     done(std::nullopt, reply.failure());
                   } else if (reply->header.type() != tolvar::IPC_ACK) {
                     done(QString::fromStdString(reply->response.response()), std::nullopt);
                   } else {
                     // The daemon's word that no tunnel runs: nothing of this
                     // machine's traffic goes through the mesh any more.
                     update([](TolvarState& s) {
                       s.tunnelUp = false;
                       s.isConnected = false;
                     });
                     done(std::nullopt, std::nullopt);
                   }
                 });
}

void TolvarNotifier::stopUnconfirmed() {
  // The connection was never confirmed: the tunnel would hold this
  // machine's traffic in a mesh that may have no way out, so it is closed.
  // If the daemon cannot be told, the tunnel stays shown as up, with
  // Disconnect.
  sendStop([this](std::optional<QString> refusal, std::optional<Failure> cause) {
    if (refusal) qCWarning(lcDaemon).noquote() << "The daemon refused to stop an unconfirmed tunnel:" << *refusal;
    if (cause) qCWarning(lcDaemon).noquote() << "An unconfirmed tunnel could not be stopped:" << cause->text();
    update([](TolvarState& s) { s.isBusy = false; });
    emit pollGaveUp(true);
  });
}

void TolvarNotifier::lookup(bool isPublic, QObject* context, Callback<bool> done) {
  if (!rest_) return;
  TableQuery query;
  query.table = isPublic ? QStringLiteral("public_skiv_details") : QStringLiteral("private_skiv_details");
  query.eq(QStringLiteral("name"), state_.anchorName.value_or(QString()));
  QPointer<QObject> caller(context);
  rest_->select(query, [this, caller, done = std::move(done)](Result<QJsonArray> rows) {
    if (!caller) return;
    if (!rows) {
      done(rows.failure());
      return;
    }
    const bool found = !rows->isEmpty();
    if (found) {
      const QJsonObject row = rows->first().toObject();
      update([&row](TolvarState& s) {
        s.isConnected = true;
        s.anchorID = optionalText(row.value(QLatin1String("id")));
        s.domain = optionalText(row.value(QLatin1String("domain")));
        s.region = optionalText(row.value(QLatin1String("region")));
      });
    }
    done(found);
  });
}

void TolvarNotifier::fetchState(bool isPublic, QObject* context, Callback<Done> done) {
  QPointer<QObject> caller(context);
  lookup(isPublic, this, [this, caller, done = std::move(done)](Result<bool> found) {
    if (found && !*found) update([](TolvarState& s) { s.isConnected = false; });
    if (!caller) return;
    if (!found) {
      done(found.failure());
    } else {
      done(Done{});
    }
  });
}

void TolvarNotifier::pollAfter(bool connecting, bool accepted) {
  auto* timer = new QTimer(this);
  // Precise: a coarse timer may tick early, and "the tick after the row
  // appeared" is what the poll promises.
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(seconds(options_.timings.pollEvery));
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  if (connecting && accepted) connectPoll_ = timer;
  // `unconfirmed`: the poll reached its limit after the daemon took the start.
  auto end = [this, timer, connecting, accepted](bool unconfirmed) {
    timer->stop();
    timer->deleteLater();
    if (connectPoll_ == timer) connectPoll_ = nullptr;
    if (unconfirmed && connecting && accepted && state_.tunnelUp) {
      update([](TolvarState& s) { s.connecting = false; });
      stopUnconfirmed();
      return;
    }
    update([connecting](TolvarState& s) {
      s.isBusy = false;
      if (connecting) s.connecting = false;
    });
  };
  // Ticks do not wait for each other's lookups; a result that arrives after
  // the poll ended is dropped with the timer.
  QObject::connect(timer, &QTimer::timeout, this, [this, timer, started, connecting, accepted, end] {
    const bool isPublic = state_.isPublic.value_or(false);
    lookup(isPublic, timer, [this, timer, started, connecting, accepted, end](Result<bool> found) {
      if (!timer->isActive()) return;
      if (found && *found == connecting) {
        if (!connecting) {
          update([](TolvarState& s) {
            s.isConnected = false;
            s.anchorID.reset();
            s.domain.reset();
            s.region.reset();
          });
        }
        end(false);
        return;
      }
      if (!found) qCWarning(lcDaemon).noquote() << "Connection state lookup failed:" << found.failure().text();
      // Failed lookups count toward the limit too: a backend that keeps
      // failing must not keep the controller busy for ever.
      const qint64 whole = started->elapsed() / options_.timings.second.count();
      if (whole > options_.timings.pollLimit) {
        end(true);
        // A refused command was reported when it was refused; an accepted
        // connect reports once its tunnel has been dealt with.
        if (accepted && !connecting) emit pollGaveUp(false);
      }
    });
  });
  timer->start();
}

void TolvarNotifier::saveState() {
  const bool stored = preferences_.setValue(kAnchorNameKey, state_.anchorName.value_or(QString())) &&
                      preferences_.setValue(kPublicKey, state_.isPublic.value_or(false));
  if (!stored) qCWarning(lcDaemon) << "The connection choice could not be stored";
}

void TolvarNotifier::loadState() {
  const QJsonValue name = preferences_.value(kAnchorNameKey);
  const QJsonValue isPublic = preferences_.value(kPublicKey);
  if (!name.isString() || !isPublic.isBool()) {
    update([](TolvarState& s) {
      s.isConnected = false;
      s.isBusy = false;
    });
    return;
  }
  update([&](TolvarState& s) {
    s.anchorName = name.toString();
    s.isPublic = isPublic.toBool();
    s.isBusy = true;
  });
  // A failed first lookup still ends the busy state and starts the refresh,
  // which tries again.
  fetchState(isPublic.toBool(), this, [this](Result<Done> result) {
    if (!result) qCWarning(lcDaemon).noquote() << "Connection state lookup failed:" << result.failure().text();
    update([](TolvarState& s) { s.isBusy = false; });
    startRefresh();
  });
}

void TolvarNotifier::startRefresh() {
  if (refresh_) return;
  refresh_ = new QTimer(this);
  refresh_->setInterval(seconds(options_.timings.refreshEvery));
  // The flag of the current connection, not the one stored at start-up:
  // after a connect to the other kind of domain the refresh follows it.
  QObject::connect(refresh_, &QTimer::timeout, this, [this] {
    fetchState(state_.isPublic.value_or(false), this, [](Result<Done> result) {
      if (!result) qCDebug(lcDaemon).noquote() << "State refresh failed:" << result.failure().text();
    });
    // A tunnel asked while it was still connecting had no address yet.
    if ((state_.isConnected || state_.tunnelUp) && !state_.overlayAddress) refreshOverlayAddress();
  });
  refresh_->start();
}

}  // namespace skiv
