/*
 * Keeps the start-at-login setting as one desktop entry file: its presence is the setting, so
 * nothing else has to be kept in step with it.
 */
#include "skiv/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace skiv {

QString autostartEntryPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/autostart/tolvar.desktop");
}

bool startsAtLogin() { return QFileInfo::exists(autostartEntryPath()); }

Result<Done> setStartAtLogin(bool on, const QString& program) {
  const QString path = autostartEntryPath();
  if (!on) {
    // Turning off what is already off succeeds.
    if (QFileInfo::exists(path) && !QFile::remove(path)) return failure(QStringLiteral("cannot remove %1").arg(path));
    return Done{};
  }
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    return failure(QStringLiteral("cannot make %1").arg(QFileInfo(path).absolutePath()));
  }
  // Exec's reserved characters are quoted; a path of the package has none.
  QString quoted = program;
  // Backslashes go first: a"b becomes a\"b, whereas the other order would double the backslash
  // just added before the quote.
  quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
  // QSaveFile writes to a temporary file and replaces the entry at commit(), so a failure leaves
  // the earlier entry whole. A failed write() makes commit() fail too, so its result need not be
  // tested.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    return failure(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
  }
  file.write(QStringLiteral("[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Tolvar\n"
                            "Comment=Join a Tolvar mesh\n"
                            "Exec=\"%1\"\n"
                            "Icon=tolvar\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n")
                 .arg(quoted)
                 .toUtf8());
  if (!file.commit()) return failure(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
  return Done{};
}

}  // namespace skiv
