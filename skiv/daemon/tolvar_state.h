#pragma once

// What the GUI knows about its daemon. Immutable: every change makes a new
// value from the old one and the notifier announces it.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

class QProcess;

namespace skiv {

struct TolvarState {
  bool isRunning = false;    // a daemon started (or found) by this GUI and not stopped since
  bool isService = false;    // the running daemon is the system's service, not the GUI's child
  QString daemonWhere;       // where the running daemon runs, for the daemon screen
  bool isConnected = false;  // learnt from the backend only
  bool isBusy = false;       // a start-up lookup, connect or disconnect is in progress
  // The daemon accepted a start and has not said since that the tunnel is
  // down: this machine's traffic may be in the tunnel, confirmed or not, so
  // the GUI offers Disconnect and never shows "Disconnected".
  bool tunnelUp = false;
  bool connecting = false;   // a connect's exchange or its poll runs
  QStringList logs;          // daemon output pieces without colours, oldest first
  const QProcess* process = nullptr;  // owned by the notifier
  std::optional<QString> anchorName;
  std::optional<QString> anchorID;
  std::optional<QString> domain;
  std::optional<QString> region;
  std::optional<bool> isPublic;
  // The domain and region of the last start sent to the daemon: what the
  // tunnel is shown as before the backend confirms it, and what the tray
  // offers to connect to again.
  std::optional<QString> tunnelDomain;
  std::optional<QString> tunnelRegion;
  // This machine's overlay address ("10.77.0.5"), as the daemon's status
  // reply tells it while a tunnel is up.
  std::optional<QString> overlayAddress;

  QJsonObject toJson() const {
    return QJsonObject{{QStringLiteral("anchorName"), anchorName ? QJsonValue(*anchorName) : QJsonValue()}};
  }
};

}  // namespace skiv
