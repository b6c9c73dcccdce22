#pragma once

// The authentication side of the backend: password sign-in, sign-up and
// recovery with PKCE, one-time codes, password change, sign-out, and the
// session's life: persisted in the preferences, restored at start-up and
// refreshed before it expires. Every change of session is announced through
// authStateChanged, which is what the rest of the app follows.

#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <vector>

#include "skiv/backend/auth_session.h"
#include "skiv/backend/result.h"

class QNetworkAccessManager;
class QNetworkRequest;

namespace skiv {

class Preferences;
struct HttpReply;

struct BackendConfig {
  QUrl projectUrl;  // e.g. https://abcd.example.co; /auth/v1 and /rest/v1 hang below it
  QString anonKey;  // public, sent with every request
  // A request whose transfer stalls this long fails: a refresh that never
  // answers would otherwise hold every read that waits for it.
  int requestTimeoutMs = 30000;
};

enum class AuthEvent {
  initialSession,
  signedIn,
  signedOut,
  tokenRefreshed,
  userUpdated,
  passwordRecovery,
};

enum class OtpType { signup, recovery };

class AuthClient : public QObject {
  Q_OBJECT

 public:
  AuthClient(BackendConfig config, Preferences& preferences, QNetworkAccessManager& network,
             QObject* parent = nullptr);

  // "sb-" + the first label of the project's host + "-auth-token".
  static QString storageKey(const QUrl& projectUrl);
  QString storageKey() const { return storageKey(config_.projectUrl); }

  // Loads the stored session, if any, without waiting for the network, and
  // announces it as initialSession. A session that expires soon (or has
  // expired) is refreshed in the background right away.
  void restoreSession();

  SessionPtr currentSession() const { return session_; }

  // Every callback below runs on `context` and not at all once it is gone:
  // a sign-in replaces the screen that asked for it before the answer
  // returns to it.
  void signInWithPassword(const QString& email, const QString& password, QObject* context,
                          Callback<SessionPtr> done);
  // PKCE flow; the service mails a one-time code. A service that confirms
  // at once answers with a session, which signs in.
  void signUp(const QString& email, const QString& password, QObject* context, Callback<Done> done);
  // A recovery code gives a session announced as passwordRecovery: the user
  // is only really signed in once the new password is set.
  void verifyOtp(const QString& email, const QString& code, OtpType type, QObject* context,
                 Callback<SessionPtr> done);
  void resendSignUpCode(const QString& email, QObject* context, Callback<Done> done);
  void resetPasswordForEmail(const QString& email, QObject* context, Callback<Done> done);
  void updatePassword(const QString& password, QObject* context, Callback<Done> done);
  // Ends the session at the service and here. The local session is dropped
  // even when the service cannot be reached: the user asked to be out. A
  // stored session that cannot be removed is reported as a failure: it
  // would sign the user in again at the next start.
  void signOut(QObject* context, Callback<Done> done);

  // Exchanges the refresh token now. Calls made while an exchange runs join
  // it instead of starting another (a refresh token is single-use).
  void refreshSession(QObject* context, Callback<SessionPtr> done);
  void refreshSession() { refreshSession(this, {}); }

  // When the scheduled refresh is due, for diagnostics and tests; invalid
  // when none is scheduled.
  QDateTime nextRefresh() const;

  // Runs `next` at once, or after a refresh when the session's access token
  // has expired or is about to (as after a restore from an old session), so
  // that a read does not go out with a token the service will refuse.
  void withFreshSession(std::function<void()> next);

  // Adds the service key and the bearer (the session's access token, or the
  // service key when signed out) to a request of this project.
  void authorize(QNetworkRequest& request) const;
  QUrl projectUrl(const QString& path) const;

 signals:
  void authStateChanged(skiv::AuthEvent event, skiv::SessionPtr session);

 private:
  QNetworkRequest authRequest(const QString& path, const QString& query = {}) const;
  void post(const QString& path, const QString& query, const QJsonObject& body, Callback<HttpReply> done);
  Result<SessionPtr> parseSession(const HttpReply& reply) const;
  void adopt(SessionPtr session, AuthEvent event);
  // False when the stored copy could not be removed.
  bool dropSession();
  // `fresh`: the session just came from the service, so its lifetime
  // counts from now and a floor keeps a wrong clock from looping.
  void scheduleRefresh(bool fresh);
  void finishRefresh(const Result<SessionPtr>& result);
  static QDateTime now() { return QDateTime::currentDateTimeUtc(); }
  QString verifierKey() const { return storageKey() + QStringLiteral("-code-verifier"); }
  QJsonObject pkceFields();

  BackendConfig config_;
  Preferences& preferences_;
  QNetworkAccessManager& network_;
  SessionPtr session_;
  QTimer refreshTimer_;
  bool refreshing_ = false;
  std::vector<Callback<SessionPtr>> refreshWaiters_;
};

// An authentication failure as the service words it.
Failure authFailure(const HttpReply& reply);

}  // namespace skiv

Q_DECLARE_METATYPE(skiv::SessionPtr)
Q_DECLARE_METATYPE(skiv::AuthEvent)
