/*
 * Turns the authentication service's JSON into session and user records and back.
 * AuthSession::fromJson checks the tokens first, then settles the expiry, and last hands the
 * nested object to AuthUser::fromJson; the first thing wrong ends the parse with a Failure. toJson
 * writes the same keys that fromJson reads, so a stored session can be parsed again.
 */
#include "skiv/backend/auth_session.h"


namespace skiv {

namespace {

Failure malformed(const char* what) {
  return failure(QStringLiteral("malformed session from the authentication service: %1").arg(QLatin1String(what)));
}

// JSON numbers arrive as doubles; only whole values in range count.
bool toInteger(const QJsonValue& value, qint64& out) {
  if (!value.isDouble()) {
    return false;
  }
  const double d = value.toDouble();
  if (d != static_cast<double>(static_cast<qint64>(d)) || d < -9.0e15 || d > 9.0e15) {
    return false;
  }
  // Written only on success, so a rejected value leaves the caller's field as it was.
  out = static_cast<qint64>(d);
  return true;
}

}  // namespace

Result<AuthUser> AuthUser::fromJson(const QJsonObject& object) {
  const QJsonValue id = object.value(QLatin1String("id"));
  if (!id.isString() || id.toString().isEmpty()) {
    return failure(QStringLiteral("malformed user from the authentication service: no \"id\""));
  }
  AuthUser user;
  user.id = id.toString();
  // Unlike the id, a missing or non-string email is no failure; it becomes an empty string.
  user.email = object.value(QLatin1String("email")).toString();
  user.raw = object;
  return user;
}

Result<AuthSession> AuthSession::fromJson(const QJsonObject& object, const QDateTime& now) {
  AuthSession session;
  const QJsonValue access = object.value(QLatin1String("access_token"));
  const QJsonValue refresh = object.value(QLatin1String("refresh_token"));
  if (!access.isString() || access.toString().isEmpty()) {
    return malformed("no \"access_token\"");
  }
  if (!refresh.isString() || refresh.toString().isEmpty()) {
    return malformed("no \"refresh_token\"");
  }
  session.accessToken = access.toString();
  session.refreshToken = refresh.toString();
  session.tokenType = object.value(QLatin1String("token_type")).toString(QStringLiteral("bearer"));
  const QJsonValue expiresIn = object.value(QLatin1String("expires_in"));
  const QJsonValue expiresAt = object.value(QLatin1String("expires_at"));
  // Absent and null both leave expiresIn at 0, while a present value such as 3600.5 or "3600" is
  // refused.
  if (!expiresIn.isUndefined() && !expiresIn.isNull() && !toInteger(expiresIn, session.expiresIn)) {
    return malformed("\"expires_in\" is not an integer");
  }
  if (!expiresAt.isUndefined() && !expiresAt.isNull()) {
    if (!toInteger(expiresAt, session.expiresAt)) {
      return malformed("\"expires_at\" is not an integer");
    }
  } else if (session.expiresIn > 0) {
    // With now at 1700000000 and 3600 seconds to live this gives 1700003600. toJson stores the
    // result, so a session read back keeps that moment instead of counting again from a later now.
    session.expiresAt = now.toSecsSinceEpoch() + session.expiresIn;
  } else {
    return malformed("neither \"expires_at\" nor \"expires_in\"");
  }
  const QJsonValue user = object.value(QLatin1String("user"));
  if (!user.isObject()) {
    return malformed("no \"user\"");
  }
  auto parsedUser = AuthUser::fromJson(user.toObject());
  if (!parsedUser) {
    return parsedUser.failure();
  }
  session.user = std::move(parsedUser).value();
  return session;
}

QJsonObject AuthSession::toJson() const {
  QJsonObject object;
  object.insert(QLatin1String("access_token"), accessToken);
  object.insert(QLatin1String("token_type"), tokenType);
  object.insert(QLatin1String("expires_in"), expiresIn);
  object.insert(QLatin1String("expires_at"), expiresAt);
  object.insert(QLatin1String("refresh_token"), refreshToken);
  // The raw object goes out, not id and email, so service keys that AuthUser doesn't parse
  // survive.
  object.insert(QLatin1String("user"), user.raw);
  return object;
}

AuthSession AuthSession::withUser(AuthUser newUser) const {
  AuthSession copy = *this;
  copy.user = std::move(newUser);
  return copy;
}

}  // namespace skiv
