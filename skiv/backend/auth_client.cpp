/*
 * Talks to the authentication service and owns the one current session. A reply that brings a
 * session goes through parseSession() to adopt(), which replaces session_, stores it, sets the
 * refresh timer and emits authStateChanged; dropSession() undoes this. The timer leads to
 * refreshSession(), which runs one exchange at a time and answers the callers gathered meanwhile
 * through finishRefresh(). restoreSession() belongs at start-up, since it overwrites session_ with
 * the stored copy.
 */
#include "skiv/backend/auth_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrlQuery>

#include "skiv/backend/http_json.h"
#include "skiv/backend/log.h"
#include "skiv/backend/pkce.h"
#include "skiv/backend/preferences.h"

namespace skiv {

namespace {

// Refresh this long before expiry, or halfway through a short-lived token.
constexpr qint64 kRefreshMarginSeconds = 60;
// After a refresh that failed for want of the network, try again this soon.
constexpr int kRefreshRetryMs = 5000;
// Never refresh a session that just arrived sooner than this: a service
// that hands out very short lifetimes must not make us spin.
constexpr qint64 kMinRefreshDelayMs = 10000;

// Guards the caller's callback alone. The request itself is bound to the client, so a session is
// still adopted when the screen that asked for it has gone. A null context counts as gone: its
// callback does not run.
template <typename T>
Callback<T> boundTo(QObject* context, Callback<T> done) {
  return [guard = QPointer<QObject>(context), done = std::move(done)](Result<T> result) {
    if (guard && done) done(std::move(result));
  };
}

bool ok(int status) { return status >= 200 && status < 300; }

// 4xx from the token endpoint means the refresh token itself was refused;
// anything else (no reply, 5xx) may pass and is retried.
bool refusedForGood(const Failure& f) { return f.status >= 400 && f.status < 500; }

}  // namespace

Failure authFailure(const HttpReply& reply) {
  return failure(errorMessage(reply), reply.status, errorCode(reply));
}

namespace {

// The reply when it arrived with a success status; otherwise the failure,
// carrying the service's message when it sent one.
Result<HttpReply> accepted(Result<HttpReply> reply) {
  if (reply && !ok(reply->status)) return authFailure(*reply);
  return reply;
}

// For requests whose only answer is "accepted".
std::function<void(Result<HttpReply>)> doneWhenAccepted(Callback<Done> done) {
  return [done = std::move(done)](Result<HttpReply> reply) {
    auto answer = accepted(std::move(reply));
    if (!answer) {
      done(answer.failure());
    } else {
      done(Done{});
    }
  };
}

}  // namespace

AuthClient::AuthClient(BackendConfig config, Preferences& preferences, QNetworkAccessManager& network,
                       QObject* parent)
    : QObject(parent), config_(std::move(config)), preferences_(preferences), network_(network) {
  qRegisterMetaType<skiv::SessionPtr>();
  qRegisterMetaType<skiv::AuthEvent>();
  refreshTimer_.setSingleShot(true);
  connect(&refreshTimer_, &QTimer::timeout, this, [this] { refreshSession(); });
}

QString AuthClient::storageKey(const QUrl& projectUrl) {
  const QString host = projectUrl.host();
  return QStringLiteral("sb-") + host.section(QLatin1Char('.'), 0, 0) + QStringLiteral("-auth-token");
}

QUrl AuthClient::projectUrl(const QString& path) const {
  QUrl url = config_.projectUrl;
  QString base = url.path();
  while (base.endsWith(QLatin1Char('/'))) {
    base.chop(1);
  }
  url.setPath(base + path);
  return url;
}

void AuthClient::authorize(QNetworkRequest& request) const {
  request.setRawHeader("apikey", config_.anonKey.toUtf8());
  const QString bearer = session_ ? session_->accessToken : config_.anonKey;
  request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
  request.setRawHeader("X-Client-Info", "skiv");
}

QNetworkRequest AuthClient::authRequest(const QString& path, const QString& query) const {
  QUrl url = projectUrl(QStringLiteral("/auth/v1") + path);
  if (!query.isEmpty()) {
    url.setQuery(query);
  }
  QNetworkRequest request(url);
  request.setRawHeader("apikey", config_.anonKey.toUtf8());
  // The service key is the bearer here even when signed in; updatePassword() and signOut(), which
  // act for the user, replace this header with the access token.
  request.setRawHeader("Authorization", "Bearer " + config_.anonKey.toUtf8());
  request.setRawHeader("X-Client-Info", "skiv");
  return request;
}

void AuthClient::post(const QString& path, const QString& query, const QJsonObject& body,
                      Callback<HttpReply> done) {
  sendJson(network_, authRequest(path, query), QByteArrayLiteral("POST"),
           QJsonDocument(body).toJson(QJsonDocument::Compact), this, std::move(done));
}

Result<SessionPtr> AuthClient::parseSession(const HttpReply& reply) const {
  if (!ok(reply.status)) {
    return authFailure(reply);
  }
  if (!reply.json.isObject()) {
    return failure(QStringLiteral("malformed session from the authentication service: not an object"),
                   reply.status);
  }
  auto parsed = AuthSession::fromJson(reply.json.object(), now());
  if (!parsed) {
    return parsed.failure();
  }
  AuthSession session = std::move(parsed).value();
  // The lifetime counts from when the reply arrived, by this machine's
  // clock: the service's "expires_at" is by its clock, and a machine clock
  // an hour ahead would see every new session as expired already.
  if (session.expiresIn > 0) session.expiresAt = now().toSecsSinceEpoch() + session.expiresIn;
  return std::make_shared<const AuthSession>(std::move(session));
}

// `session` must not be null. State and timer are set before the signal, so a slot that asks for
// currentSession() or nextRefresh() gets the new answers. A failure to store is logged and the
// session still holds.
void AuthClient::adopt(SessionPtr session, AuthEvent event) {
  session_ = std::move(session);
  if (!preferences_.setValue(storageKey(), QString::fromUtf8(QJsonDocument(session_->toJson()).toJson(
                                                QJsonDocument::Compact)))) {
    qCWarning(lcBackend) << "The session could not be stored; it lasts for this run only";
  }
  scheduleRefresh(true);
  emit authStateChanged(event, session_);
}

// Also works with no session held: it still removes the stored copy and announces signedOut. A
// failed removal does not keep the session in memory.
bool AuthClient::dropSession() {
  refreshTimer_.stop();
  session_.reset();
  const bool removed = preferences_.remove(storageKey());
  if (!removed) qCWarning(lcBackend) << "The stored session could not be removed";
  emit authStateChanged(AuthEvent::signedOut, nullptr);
  return removed;
}

QDateTime AuthClient::nextRefresh() const {
  if (!refreshTimer_.isActive()) return {};
  return now().addMSecs(refreshTimer_.remainingTime());
}

// For a fresh session, a lifetime of 3600 s gives a margin of 60 and a refresh after about 3540 s;
// 40 s gives 20 and about 20 s; 12 s gives 6, and the 6 s left are raised to the 10 s floor. A
// lifetime of 1 s still gets a margin of 1.
void AuthClient::scheduleRefresh(bool fresh) {
  if (!session_) {
    refreshTimer_.stop();
    return;
  }
  // A stored session that never said its lifetime gets the full margin.
  const qint64 margin = session_->expiresIn > 0
                            ? std::min(kRefreshMarginSeconds, std::max<qint64>(1, session_->expiresIn / 2))
                            : kRefreshMarginSeconds;
  const qint64 dueMs = (session_->expiresAt - margin) * 1000 - now().toMSecsSinceEpoch();
  const qint64 floorMs = fresh ? kMinRefreshDelayMs : 0;
  // For a restored session past its expiry dueMs is negative and the floor 0, so the timer fires
  // on the next turn of the event loop. The cap of a day, 86,400,000 ms, fits the int that start()
  // takes; a session that lasts longer is refreshed after that day.
  refreshTimer_.start(static_cast<int>(std::clamp<qint64>(dueMs, floorMs, 24LL * 3600 * 1000)));
  qCDebug(lcBackend) << "Session refresh due in" << std::max<qint64>(dueMs, 0) << "ms";
}

// Each path announces initialSession once, with null when nothing usable is stored, so a listener
// waiting for it at start-up is not left hanging.
void AuthClient::restoreSession() {
  const QJsonValue stored = preferences_.value(storageKey());
  if (!stored.isString()) {
    emit authStateChanged(AuthEvent::initialSession, nullptr);
    return;
  }
  const QJsonDocument doc = QJsonDocument::fromJson(stored.toString().toUtf8());
  auto parsed = doc.isObject() ? AuthSession::fromJson(doc.object(), now())
                               : Result<AuthSession>(failure(QStringLiteral("not a JSON object")));
  if (!parsed) {
    qCWarning(lcBackend) << "Dropping an unreadable stored session:" << parsed.failure().message;
    preferences_.remove(storageKey());
    emit authStateChanged(AuthEvent::initialSession, nullptr);
    return;
  }
  session_ = std::make_shared<const AuthSession>(std::move(parsed).value());
  qCInfo(lcBackend) << "Restored the session of user" << session_->user.id << "expiring at"
                    << session_->expiry().toString(Qt::ISODate);
  // Announced even when it has expired; the refresh follows by timer and, if it succeeds, comes as
  // tokenRefreshed. scheduleRefresh() reads session_ again, so a slot that signs out here leaves
  // the timer stopped.
  emit authStateChanged(AuthEvent::initialSession, session_);
  scheduleRefresh(false);
}

void AuthClient::signInWithPassword(const QString& email, const QString& password, QObject* context,
                                    Callback<SessionPtr> done) {
  done = boundTo(context, std::move(done));
  QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
  post(QStringLiteral("/token"), QStringLiteral("grant_type=password"), body,
       [this, done = std::move(done)](Result<HttpReply> reply) {
         if (!reply) {
           done(reply.failure());
           return;
         }
         auto session = parseSession(*reply);
         if (session) {
           // Directly connected slots of authStateChanged run inside adopt(), before `done`, and
           // may delete the asking screen; `done` then does nothing. Passing *session copies the
           // shared pointer, so `session` is still whole for the move below.
           adopt(*session, AuthEvent::signedIn);
         }
         done(std::move(session));
       });
}

// Stores the verifier and puts just its challenge into the body. One key holds it, so a later
// sign-up or recovery overwrites the verifier of an earlier one.
QJsonObject AuthClient::pkceFields() {
  const QString verifier = newCodeVerifier();
  preferences_.setValue(verifierKey(), verifier);
  return QJsonObject{{QStringLiteral("code_challenge"), codeChallenge(verifier)},
                     {QStringLiteral("code_challenge_method"), QStringLiteral("s256")}};
}

void AuthClient::signUp(const QString& email, const QString& password, QObject* context, Callback<Done> done) {
  done = boundTo(context, std::move(done));
  QJsonObject body = pkceFields();
  body.insert(QStringLiteral("email"), email);
  body.insert(QStringLiteral("password"), password);
  body.insert(QStringLiteral("data"), QJsonObject{});
  post(QStringLiteral("/signup"), {}, body, [this, done = std::move(done)](Result<HttpReply> raw) {
    auto reply = accepted(std::move(raw));
    if (!reply) {
      done(reply.failure());
      return;
    }
    // An access_token marks a reply that signs in at once. Without one, or with a body that is no
    // object, the sign-up counts as accepted and nothing is adopted.
    if (reply->json.object().contains(QLatin1String("access_token"))) {
      auto session = parseSession(*reply);
      if (!session) {
        done(session.failure());
        return;
      }
      adopt(*session, AuthEvent::signedIn);
    }
    done(Done{});
  });
}

void AuthClient::verifyOtp(const QString& email, const QString& code, OtpType type, QObject* context,
                           Callback<SessionPtr> done) {
  done = boundTo(context, std::move(done));
  const QJsonObject body{
      {QStringLiteral("email"), email},
      {QStringLiteral("token"), code},
      {QStringLiteral("type"), type == OtpType::signup ? QStringLiteral("signup") : QStringLiteral("recovery")}};
  post(QStringLiteral("/verify"), {}, body, [this, type, done = std::move(done)](Result<HttpReply> reply) {
    if (!reply) {
      done(reply.failure());
      return;
    }
    auto session = parseSession(*reply);
    if (session) {
      preferences_.remove(verifierKey());
      adopt(*session, type == OtpType::recovery ? AuthEvent::passwordRecovery : AuthEvent::signedIn);
    }
    done(std::move(session));
  });
}

void AuthClient::resendSignUpCode(const QString& email, QObject* context, Callback<Done> done) {
  done = boundTo(context, std::move(done));
  const QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("type"), QStringLiteral("signup")}};
  post(QStringLiteral("/resend"), {}, body, doneWhenAccepted(std::move(done)));
}

void AuthClient::resetPasswordForEmail(const QString& email, QObject* context, Callback<Done> done) {
  done = boundTo(context, std::move(done));
  QJsonObject body = pkceFields();
  body.insert(QStringLiteral("email"), email);
  post(QStringLiteral("/recover"), {}, body, doneWhenAccepted(std::move(done)));
}

void AuthClient::updatePassword(const QString& password, QObject* context, Callback<Done> done) {
  done = boundTo(context, std::move(done));
  if (!session_) {
    done(failure(QStringLiteral("Auth session missing!")));
    return;
  }
  QNetworkRequest request = authRequest(QStringLiteral("/user"));
  request.setRawHeader("Authorization", "Bearer " + session_->accessToken.toUtf8());
  const QJsonObject body{{QStringLiteral("password"), password}};
  sendJson(network_, request, QByteArrayLiteral("PUT"), QJsonDocument(body).toJson(QJsonDocument::Compact), this,
           [this, done = std::move(done)](Result<HttpReply> raw) {
             auto reply = accepted(std::move(raw));
             if (!reply) {
               done(reply.failure());
               return;
             }
             auto user = AuthUser::fromJson(reply->json.object());
             if (!user) {
               done(user.failure());
               return;
             }
             if (session_) {  // the user may have signed out meanwhile
               // Starts from the session held now and not the one the request went out with, so a
               // refresh that finished meanwhile is not undone. adopt() also stores the new user
               // data.
               adopt(std::make_shared<const AuthSession>(session_->withUser(*user)), AuthEvent::userUpdated);
             }
             done(Done{});
           });
}

void AuthClient::signOut(QObject* context, Callback<Done> done) {
  done = boundTo(context, std::move(done));
  const Failure notRemoved = failure(QStringLiteral("The stored session could not be removed from %1")
                                         .arg(preferences_.path()));
  // No session in memory can still mean one in the preferences, so the stored copy is removed here
  // too.
  if (!session_) {
    const bool removed = dropSession();
    if (removed) {
      done(Done{});
    } else {
      done(notRemoved);
    }
    return;
  }
  QNetworkRequest request = authRequest(QStringLiteral("/logout"), QStringLiteral("scope=global"));
  // Needs session_, so the request is completed before dropSession() clears it. From there on the
  // user is signed out here, whatever the service answers.
  request.setRawHeader("Authorization", "Bearer " + session_->accessToken.toUtf8());
  const bool removed = dropSession();
  sendJson(network_, request, QByteArrayLiteral("POST"), {}, this,
           [removed, notRemoved, done = std::move(done)](Result<HttpReply> reply) {
             // 401/403/404: the session was already gone there; that is the
             // state we wanted.
             if (!removed) {
               done(notRemoved);
             } else if (!reply) {
               done(reply.failure());
             } else if (!ok(reply->status) && reply->status != 401 && reply->status != 403 && reply->status != 404) {
               done(authFailure(*reply));
             } else {
               done(Done{});
             }
           });
}

// The waiter is queued before any check, so each way out, even the one without a session, answers
// it through finishRefresh(). While refreshing_ is set a call just joins the queue: of three calls
// in a row the first sends the request and all three get its result.
void AuthClient::refreshSession(QObject* context, Callback<SessionPtr> done) {
  if (done) {
    refreshWaiters_.push_back(boundTo(context, std::move(done)));
  }
  if (refreshing_) {
    return;
  }
  if (!session_) {
    finishRefresh(failure(QStringLiteral("Auth session missing!")));
    return;
  }
  refreshing_ = true;
  refreshTimer_.stop();
  const QJsonObject body{{QStringLiteral("refresh_token"), session_->refreshToken}};
  const QString refreshedToken = session_->refreshToken;
  post(QStringLiteral("/token"), QStringLiteral("grant_type=refresh_token"), body,
       [this, refreshedToken](Result<HttpReply> reply) {
         // Cleared before anything is announced, so a slot or waiter that calls refreshSession()
         // starts a new exchange instead of joining a finished one.
         refreshing_ = false;
         Result<SessionPtr> session = reply ? parseSession(*reply) : Result<SessionPtr>(reply.failure());
         if (!session_ || session_->refreshToken != refreshedToken) {
           // Signed out or in anew while the exchange ran: its answer is stale.
           finishRefresh(failure(QStringLiteral("the session changed during the refresh")));
           return;
         }
         if (session) {
           qCInfo(lcBackend) << "Session refreshed; it now expires at"
                             << (*session)->expiry().toString(Qt::ISODate);
           adopt(*session, AuthEvent::tokenRefreshed);
         } else if (refusedForGood(session.failure())) {
           qCWarning(lcBackend) << "The service refused the refresh token:" << session.failure().message
                                << "- signing out";
           dropSession();
         } else {
           qCWarning(lcBackend) << "Session refresh failed, retrying:" << session.failure().message;
           // The old session stays in use, and the waiters get the failure now, not after the
           // retry. A success status with a body that is no object lands here as well, since its
           // status is not 4xx.
           refreshTimer_.start(kRefreshRetryMs);
         }
         finishRefresh(session);
       });
}

// Holds `next` back while an exchange runs, even if the present token has time left, because that
// token is about to be replaced.
void AuthClient::withFreshSession(std::function<void()> next) {
  constexpr qint64 kStaleMarginSeconds = 10;
  if (!session_ && !refreshing_) {
    next();
    return;
  }
  // A lifetime of 3600 s gives min(10, 1800) = 10, so a token with 10 s or less left is refreshed
  // first; a lifetime of 8 s gives 4, as a margin of 10 would find even a new token stale.
  // session_ can be null here when the user signed out during an exchange.
  const qint64 margin = std::min(kStaleMarginSeconds, session_ ? session_->expiresIn / 2 : 0);
  // The order matters: with refreshing_ false, the first test has already ruled out a null
  // session_; with it true, session_ is not touched.
  if (!refreshing_ && session_->expiresAt - margin > now().toSecsSinceEpoch()) {
    next();
    return;
  }
  // Whatever the refresh gives, go on: a failed one leaves the old token (or
  // none), and the read reports what the service says to that.
  refreshSession(this, [next = std::move(next)](const Result<SessionPtr>&) { next(); });
}

void AuthClient::finishRefresh(const Result<SessionPtr>& result) {
  // The list is emptied first because a waiter may call refreshSession() and add to it, which
  // would upset the loop. Such a newcomer waits for its own answer and does not get this one.
  auto waiters = std::move(refreshWaiters_);
  refreshWaiters_.clear();
  for (auto& waiter : waiters) {
    waiter(result);
  }
}

}  // namespace skiv
