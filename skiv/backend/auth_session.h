#pragma once

// The backend's session and user records as the authentication service
// sends them. Both are immutable once parsed and shared by pointer; the raw
// JSON is kept so that a stored session round-trips unchanged.

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <memory>

#include "skiv/backend/result.h"

namespace skiv {

struct AuthUser {
  QString id;
  QString email;
  QJsonObject raw;

  static Result<AuthUser> fromJson(const QJsonObject& object);
};

struct AuthSession {
  QString accessToken;
  QString tokenType;
  QString refreshToken;
  qint64 expiresIn = 0;  // seconds
  qint64 expiresAt = 0;  // seconds since the epoch
  AuthUser user;

  // Parses a session reply or a stored session. A reply without
  // "expires_at" gets it from "expires_in" and `now`.
  static Result<AuthSession> fromJson(const QJsonObject& object, const QDateTime& now);
  QJsonObject toJson() const;

  // A copy with another user, as a user update keeps the tokens.
  AuthSession withUser(AuthUser newUser) const;

  QDateTime expiry() const { return QDateTime::fromSecsSinceEpoch(expiresAt, Qt::UTC); }
};

using SessionPtr = std::shared_ptr<const AuthSession>;

}  // namespace skiv
