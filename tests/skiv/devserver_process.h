#pragma once

// A tolvar-devserver started as a child process on a free loopback port,
// with a fresh store in a temporary folder and a seed of our own. The GUI's
// tests speak to it exactly as the app speaks to the hosted backend.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

namespace skiv::testing {

class DevserverProcess {
 public:
  DevserverProcess() = default;
  ~DevserverProcess() { stop(); }
  DevserverProcess(const DevserverProcess&) = delete;
  DevserverProcess& operator=(const DevserverProcess&) = delete;

  // Starts the server and waits (bounded) for its "listening" line; on
  // failure returns false and `error()` says why, with the server's output.
  bool start(const QByteArray& seedJson, const QStringList& extraArgs = {});
  void stop();

  // The last one-time code the server "mailed" to `email` (it logs them),
  // waiting (bounded) for it to show up; empty if it does not.
  QString waitForCode(const QString& email, const QString& type);

  QUrl url() const { return url_; }
  const QString& anonKey() const { return anonKey_; }
  const QString& error() const { return error_; }
  QString output() const { return output_; }

 private:
  QTemporaryDir dir_;
  QProcess process_;
  QUrl url_;
  QString anonKey_;
  QString error_;
  QString output_;
};

}  // namespace skiv::testing
