/*
 * Keeps a JSON object in memory and mirrors it to one file. The constructor loads the file once;
 * after that reads come from memory, and a change updates memory first and then rewrites the whole
 * file through write(). Changes made to the file by another process are therefore not seen, and
 * the next write replaces them.
 */
#include "skiv/backend/preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

#include "skiv/backend/log.h"

namespace skiv {

Preferences::Preferences(QString path) : path_(std::move(path)) {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) {
    return;
  }
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  file.close();
  if (doc.isObject()) {
    values_ = doc.object();
    return;
  }
  qCWarning(lcBackend) << "Preferences file" << path_ << "is not a JSON object; moved aside";
  // QFile::rename() won't replace an existing file, so an older .corrupt copy has to go first;
  // only the latest one is kept.
  QFile::remove(path_ + QStringLiteral(".corrupt"));
  QFile::rename(path_, path_ + QStringLiteral(".corrupt"));
}

QString Preferences::defaultPath() {
  return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/preferences.json");
}

bool Preferences::setValue(const QString& key, const QJsonValue& value) {
  values_.insert(key, value);
  return write();
}

bool Preferences::remove(const QString& key) {
  if (!values_.contains(key)) {
    return true;
  }
  values_.remove(key);
  return write();
}

bool Preferences::write() {
  const QFileInfo info(path_);
  QDir dir = info.absoluteDir();
  // Creates the folder itself along with any missing parents.
  if (!dir.exists() && !dir.mkpath(QStringLiteral("."))) {
    qCWarning(lcBackend) << "Cannot create the preferences folder" << dir.path();
    return false;
  }
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) {
    qCWarning(lcBackend) << "Cannot write preferences" << path_ << file.errorString();
    return false;
  }
  // The temporary file is renamed into place by commit(), so restricting it
  // here means the tokens are never readable by others, not even briefly.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  file.write(QJsonDocument(values_).toJson(QJsonDocument::Indented));
  // An earlier failed write() also makes commit() return false, and the old file then stays in
  // place.
  if (!file.commit()) {
    qCWarning(lcBackend) << "Cannot write preferences" << path_ << file.errorString();
    return false;
  }
  return true;
}

}  // namespace skiv
