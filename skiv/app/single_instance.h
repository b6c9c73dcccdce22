#pragma once

// One GUI per user and preferences file: the first start holds a lock file
// and listens on a local socket, both in the user's runtime folder; a
// second start finds the lock, asks the first through the socket to bring
// its window forward, and ends. Two GUIs would otherwise share one session,
// put two icons in the tray and start a daemon that cannot bind its port.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace skiv {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // `key` tells instances apart that may run side by side (another
  // preferences file, another daemon port).
  explicit SingleInstance(const QString& key, QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when this is the first instance (it now listens); false when
  // another one runs and was asked to show its window. A first instance
  // that cannot listen runs on anyway: better two windows than none.
  bool claim(std::chrono::milliseconds patience = std::chrono::seconds(3));

  // The folder and names used, for tests.
  static QString folder();
  QString serverName() const { return serverName_; }

 signals:
  // Another start asked for the window.
  void showRequested();

 private:
  bool askTheFirst(std::chrono::milliseconds patience);
  void listen();

  QString serverName_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

}  // namespace skiv
