#include <QCoreApplication>
#include <QFileInfo>

#include "skiv/daemon/daemon_program.h"

namespace skiv {

Result<QString> prepareDaemonProgram(const QString& configured) {
  const QString path = configured.isEmpty()
                           ? QCoreApplication::applicationDirPath() + QStringLiteral("/tolvar-daemon")
                           : configured;
  const QFileInfo info(path);
  if (!info.isFile() || !info.isExecutable()) {
    return failure(QStringLiteral("no daemon executable at %1").arg(path));
  }
  return info.absoluteFilePath();
}

}  // namespace skiv
