#include "devserver_process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>

namespace skiv::testing {

namespace {

constexpr int kStartTimeoutMs = 60000;  // generous: scrypt under ASan on a busy machine

QString stripAnsi(const QString& text) {
  static const QRegularExpression ansi(QStringLiteral("\x1B\\[[0-9;]*[a-zA-Z]"));
  return QString(text).remove(ansi);
}

}  // namespace

bool DevserverProcess::start(const QByteArray& seedJson, const QStringList& extraArgs) {
  if (!dir_.isValid()) {
    error_ = QStringLiteral("no temporary folder");
    return false;
  }
  const QString program = QStringLiteral(TOLVAR_DEVSERVER_PATH);

  QProcess keyProcess;
  keyProcess.start(program, {QStringLiteral("--print-anon-key")});
  if (!keyProcess.waitForFinished(kStartTimeoutMs) || keyProcess.exitCode() != 0) {
    error_ = QStringLiteral("--print-anon-key failed: ") + QString::fromUtf8(keyProcess.readAllStandardError());
    return false;
  }
  anonKey_ = QString::fromUtf8(keyProcess.readAllStandardOutput()).trimmed();

  const QString seedPath = dir_.filePath(QStringLiteral("seed.json"));
  QFile seed(seedPath);
  if (!seed.open(QIODevice::WriteOnly) || seed.write(seedJson) != seedJson.size()) {
    error_ = QStringLiteral("cannot write the seed");
    return false;
  }
  seed.close();

  process_.setProcessChannelMode(QProcess::MergedChannels);
  QStringList args{QStringLiteral("--db"), dir_.filePath(QStringLiteral("devserver.db")), QStringLiteral("--port"),
                   QStringLiteral("0"), QStringLiteral("--seed"), seedPath};
  args += extraArgs;
  process_.start(program, args);
  static const QRegularExpression listening(QStringLiteral("Devserver listening on (http://\\S+)"));
  const QDeadlineTimer deadline(kStartTimeoutMs);
  while (!deadline.hasExpired()) {
    if (!process_.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
      break;  // exited or timed out
    }
    output_ += stripAnsi(QString::fromUtf8(process_.readAll()));
    if (const auto m = listening.match(output_); m.hasMatch()) {
      url_ = QUrl(m.captured(1));
      return true;
    }
  }
  error_ = QStringLiteral("the devserver did not start: ") + output_;
  stop();
  return false;
}

QString DevserverProcess::waitForCode(const QString& email, const QString& type) {
  const QRegularExpression mail(QStringLiteral("mail to %1: %2 code: (\\d+)")
                                    .arg(QRegularExpression::escape(email), QRegularExpression::escape(type)));
  const QDeadlineTimer deadline(20000);
  for (;;) {
    output_ += stripAnsi(QString::fromUtf8(process_.readAll()));
    QString code;
    for (auto it = mail.globalMatch(output_); it.hasNext();) code = it.next().captured(1);
    if (!code.isEmpty() || deadline.hasExpired() ||
        !process_.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
      return code;
    }
  }
}

void DevserverProcess::stop() {
  if (process_.state() != QProcess::NotRunning) {
    process_.terminate();
    if (!process_.waitForFinished(10000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
}

}  // namespace skiv::testing
