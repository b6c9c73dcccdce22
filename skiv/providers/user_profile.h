#pragma once

// One row of "profiles". No equality or hash: profiles are shown, never
// compared.

#include <QJsonObject>
#include <QString>

#include "skiv/backend/result.h"
#include "skiv/providers/timestamp.h"

namespace skiv {

struct UserProfile {
  QString id;
  Timestamp createdAt;
  QString email;
  bool isSuperuser = false;
  qint64 mp = 0;  // the user's MP balance

  static Result<UserProfile> fromJson(const QJsonObject& row);
  // "created_at" in its own time zone.
  QJsonObject toJson() const;

  // What a signed-out user sees: empty ids, now as the creation time, no MP.
  static UserProfile placeholder();
};

}  // namespace skiv
