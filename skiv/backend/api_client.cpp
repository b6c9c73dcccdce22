/*
 * Sends GET requests with the session's access token and hands back the reply's JSON object or a
 * failure. get() does the sending and checking; fetchAnchorToken() builds on it and picks out one
 * field.
 */
#include "skiv/backend/api_client.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

#include "skiv/backend/http_json.h"

namespace skiv {

ApiClient::ApiClient(QUrl baseUrl, SessionPtr session, QNetworkAccessManager& network)
    : baseUrl_(std::move(baseUrl)), session_(std::move(session)), network_(&network) {}

void ApiClient::get(const QString& path, QObject* context, Callback<QJsonObject> done) const {
  if (!session_ || !network_) {
    QTimer::singleShot(0, context, [done = std::move(done)] { done(failure(QStringLiteral("Session not found"))); });
    return;
  }
  QUrl url = baseUrl_;
  QString base = url.path();
  // A base path of /v1/ with /auth/token gives /v1/auth/token, without a double slash.
  while (base.endsWith(QLatin1Char('/'))) {
    base.chop(1);
  }
  url.setPath(base + path);
  QNetworkRequest request(url);
  request.setRawHeader("Authorization", "Bearer " + session_->accessToken.toUtf8());
  // The handler holds `done` and not the client, so a client replaced during a request does not
  // leave it with a dangling pointer.
  sendJson(*network_, request, QByteArrayLiteral("GET"), {}, context,
           [done = std::move(done)](Result<HttpReply> reply) {
             if (!reply) {
               done(reply.failure());
               return;
             }
             if (reply->status < 200 || reply->status >= 300) {
               done(failure(errorMessage(*reply), reply->status));
               return;
             }
             if (!reply->json.isObject()) {
               done(failure(QStringLiteral("unexpected reply from the API server: not a JSON object"),
                            reply->status));
               return;
             }
             done(reply->json.object());
           });
}

void ApiClient::fetchAnchorToken(QObject* context, Callback<QString> done) const {
  get(QStringLiteral("/auth/token"), context, [done = std::move(done)](Result<QJsonObject> reply) {
    if (!reply) {
      done(reply.failure());
      return;
    }
    // A missing key reads as undefined, so it fails the test just as null or a number does.
    const QJsonValue token = reply->value(QLatin1String("access_token"));
    if (!token.isString()) {
      done(failure(QStringLiteral("unexpected reply from the API server: no \"access_token\"")));
      return;
    }
    done(token.toString());
  });
}

}  // namespace skiv
