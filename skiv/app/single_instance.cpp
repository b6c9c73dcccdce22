#include "skiv/app/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include "skiv/backend/log.h"

namespace skiv {

namespace {

const QByteArray kShow = "show\n";

}  // namespace

QString SingleInstance::folder() {
  // Per user and private to them where the platform has such a place
  // (XDG_RUNTIME_DIR); the temporary folder otherwise.
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  return dir;
}

SingleInstance::SingleInstance(const QString& key, QObject* parent) : QObject(parent) {
  const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  const QString base = QStringLiteral("tolvar-skiv-") + QString::fromLatin1(digest);
#ifdef Q_OS_WIN
  // A pipe name: per user by the user's name in it.
  serverName_ = base + QLatin1Char('-') + qEnvironmentVariable("USERNAME");
#else
  serverName_ = folder() + QLatin1Char('/') + base + QStringLiteral(".socket");
#endif
  lock_ = std::make_unique<QLockFile>(folder() + QLatin1Char('/') + base + QStringLiteral(".lock"));
  // Only the owner may connect and ask for the window.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      auto read = [this, socket] {
        if (!socket->canReadLine() && socket->bytesAvailable() < 64) return;
        // One short request; anything longer is not ours.
        const QByteArray line = socket->readLine(64);
        if (line == kShow) emit showRequested();
        socket->disconnectFromServer();
      };
      connect(socket, &QLocalSocket::readyRead, this, read);
      read();  // what came before the connection was taken
    }
  });
}

SingleInstance::~SingleInstance() {
  server_.close();
  if (lock_) lock_->unlock();
}

bool SingleInstance::claim(std::chrono::milliseconds patience) {
  // A lock left by a crashed start is taken over (QLockFile checks whether
  // its process still lives).
  if (lock_->tryLock(0)) {
    listen();
    return true;
  }
  if (askTheFirst(patience)) return false;
  // The lock's holder does not answer: maybe it hangs, maybe it is a
  // leftover of a process that reused a live PID. Run rather than refuse.
  qCWarning(lcShell) << "Another skiv holds the instance lock but does not answer; starting anyway";
  return true;
}

bool SingleInstance::askTheFirst(std::chrono::milliseconds patience) {
  // The first instance may still be starting: try until it listens.
  QDeadlineTimer deadline(patience);
  while (true) {
    QLocalSocket socket;
    socket.connectToServer(serverName_);
    if (socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
      socket.write(kShow);
      const bool sent = socket.waitForBytesWritten(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
      socket.disconnectFromServer();
      if (sent) return true;
    }
    if (deadline.hasExpired()) return false;
    QThread::msleep(50);
  }
}

void SingleInstance::listen() {
  // A socket file left by a crashed instance would make listen() fail.
  QLocalServer::removeServer(serverName_);
  if (!server_.listen(serverName_)) {
    qCWarning(lcShell) << "A second start could not find this window:" << server_.errorString();
  }
}

}  // namespace skiv
