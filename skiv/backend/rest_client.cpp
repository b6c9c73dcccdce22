/*
 * Reads table rows in two steps: select() builds the URL and waits for withFreshSession(), then
 * send() adds the authorization, issues the GET and checks the reply. A caller gets either an
 * array made up wholly of objects or a Failure. The AuthClient and the network manager are held by
 * reference and must outlive this object.
 */
#include "skiv/backend/rest_client.h"

#include <QNetworkRequest>
#include <QPointer>
#include <QUrlQuery>

#include "skiv/backend/auth_client.h"
#include "skiv/backend/http_json.h"
#include "skiv/backend/log.h"

namespace skiv {

RestClient::RestClient(AuthClient& auth, QNetworkAccessManager& network, QObject* parent)
    : QObject(parent), auth_(auth), network_(network) {}

void RestClient::select(const TableQuery& query, Callback<QJsonArray> done) {
  QUrl url = auth_.projectUrl(QStringLiteral("/rest/v1/") + query.table);
  QUrlQuery params;
  params.addQueryItem(QStringLiteral("select"), query.select);
  // Each pair becomes its own parameter: column "name" with value "a+b" is added as name=eq.a%2Bb.
  for (const auto& [column, value] : query.equal) {
    // '+' would be read as a blank on the other side; QUrlQuery leaves it be.
    params.addQueryItem(column, QStringLiteral("eq.") + QString(value).replace(QLatin1Char('+'), QStringLiteral("%2B")));
  }
  if (!query.order.isEmpty()) {
    params.addQueryItem(QStringLiteral("order"), query.order);
  }
  url.setQuery(params);
  // The session callback may run after this client is gone; the guarded pointer then drops the
  // read, and done is never called.
  QPointer<RestClient> self(this);
  auth_.withFreshSession([self, url, table = query.table, done = std::move(done)]() mutable {
    if (self) self->send(url, table, std::move(done));
  });
}

void RestClient::send(const QUrl& url, const QString& table, Callback<QJsonArray> done) {
  QNetworkRequest request(url);
  // The bearer is read now, after any refresh, not when the read was asked for.
  auth_.authorize(request);
  qCDebug(lcBackend) << "GET" << url.path() << url.query();
  sendJson(network_, request, QByteArrayLiteral("GET"), {}, this,
           [table, done = std::move(done)](Result<HttpReply> reply) {
             if (!reply) {
               done(reply.failure());
               return;
             }
             if (reply->status < 200 || reply->status >= 300) {
               done(failure(errorMessage(*reply), reply->status, errorCode(*reply)));
               return;
             }
             if (!reply->json.isArray()) {
               done(failure(QStringLiteral("unexpected reply for \"%1\": not a JSON array").arg(table),
                            reply->status));
               return;
             }
             const QJsonArray rows = reply->json.array();
             // One row of another type fails the whole read, so callers can use toObject()
             // unchecked. An empty array passes and is delivered as no rows.
             for (const QJsonValue& row : rows) {
               if (!row.isObject()) {
                 done(failure(QStringLiteral("unexpected reply for \"%1\": a row is not an object").arg(table),
                              reply->status));
                 return;
               }
             }
             done(rows);
           });
}

}  // namespace skiv
