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
  bool isRunning = false;    // a daemon started by this GUI and not stopped since
  bool isConnected = false;  // learnt from the backend only
  bool isBusy = false;       // a start-up lookup, connect or disconnect is in progress
  QStringList logs;          // daemon output pieces without colours, oldest first
  const QProcess* process = nullptr;  // owned by the notifier
  std::optional<QString> anchorName;
  std::optional<QString> anchorID;
  std::optional<QString> domain;
  std::optional<QString> region;
  std::optional<bool> isPublic;

  QJsonObject toJson() const {
    return QJsonObject{{QStringLiteral("anchorName"), anchorName ? QJsonValue(*anchorName) : QJsonValue()}};
  }
};

}  // namespace skiv
