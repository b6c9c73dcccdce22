#pragma once

// The per-user key-value store. It holds the backend session (access and
// refresh tokens), so the file is only ever readable by its owner: it is
// written whole through a temporary file that gets mode 0600 before any byte
// of it lands, then renamed over the old one.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace skiv {

class Preferences {
 public:
  // Reads `path` if it exists. A missing or unreadable file starts empty; a
  // file that is not a JSON object is kept aside as path + ".corrupt" rather
  // than silently overwritten on the next write.
  explicit Preferences(QString path);

  // The default location: the user's application configuration folder.
  static QString defaultPath();

  const QString& path() const noexcept { return path_; }

  QJsonValue value(const QString& key) const { return values_.value(key); }
  bool contains(const QString& key) const { return values_.contains(key); }

  // Each change is written at once; false when the file could not be written
  // (the value stays in memory for this run).
  bool setValue(const QString& key, const QJsonValue& value);
  bool remove(const QString& key);

 private:
  bool write();

  QString path_;
  QJsonObject values_;
};

}  // namespace skiv
