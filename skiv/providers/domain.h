#pragma once

// One overlay network a user can join: a row of "public_domains" or
// "private_domains". Every field is required.

#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include "skiv/backend/result.h"
#include "skiv/providers/timestamp.h"

namespace skiv {

struct Domain {
  QString id;
  Timestamp createdAt;
  QString kelmId;
  QString name;
  QString subnet;
  QString region;
  QString kelmHost;
  qint64 kelmPort = 0;

  static Result<Domain> fromMap(const QJsonObject& row);
  QJsonObject toMap() const;
  QString toJson() const;
  QString toString() const;

  friend bool operator==(const Domain&, const Domain&) = default;
};

size_t qHash(const Domain& d, size_t seed = 0);

}  // namespace skiv
