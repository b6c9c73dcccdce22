#include <QDir>
#include <QFile>
#include <QSaveFile>

#include "skiv/daemon/daemon_program.h"

namespace skiv {

// The executable is a resource of the build; it is written over any file
// left from an earlier run, in the user's own temporary folder.
Result<QString> prepareDaemonProgram(const QString& configured) {
  if (!configured.isEmpty()) return configured;
  QFile asset(QStringLiteral(":/assets/bin/tolvar-daemon-windows"));
  if (!asset.open(QIODevice::ReadOnly)) return failure(QStringLiteral("the daemon asset is missing"));
  const QString path = QDir::tempPath() + QStringLiteral("/tolvar-daemon");
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly) || out.write(asset.readAll()) < 0 || !out.commit()) {
    return failure(QStringLiteral("cannot write %1: %2").arg(path, out.errorString()));
  }
  return path;
}

bool mayReadSystemJournal() { return false; }

}  // namespace skiv
