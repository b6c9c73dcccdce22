#include "skiv/backend/http_json.h"

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

namespace skiv {

void sendJson(QNetworkAccessManager& network, QNetworkRequest request, const QByteArray& verb,
              const QByteArray& body, QObject* context, Callback<HttpReply> done) {
  if (!body.isEmpty()) {
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  }
  request.setRawHeader("Accept", "application/json");
  QNetworkReply* reply = network.sendCustomRequest(request, verb, body);
  QObject::connect(reply, &QNetworkReply::finished, context, [reply, done = std::move(done)] {
    reply->deleteLater();
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid()) {
      // No HTTP reply at all: connection refused, reset, host not found.
      done(failure(reply->errorString()));
      return;
    }
    HttpReply result;
    result.status = statusAttribute.toInt();
    const QByteArray bytes = reply->readAll();
    if (!bytes.trimmed().isEmpty()) {
      QJsonParseError error{};
      result.json = QJsonDocument::fromJson(bytes, &error);
      if (result.json.isNull() && (result.status < 200 || result.status >= 300)) {
        // Failure bodies of the API server are one line of text.
        result.text = QString::fromUtf8(bytes.left(512)).trimmed();
      } else if (result.json.isNull()) {
        done(failure(QStringLiteral("malformed JSON in the reply (HTTP %1): %2")
                         .arg(result.status)
                         .arg(error.errorString()),
                     result.status));
        return;
      }
    }
    done(std::move(result));
  });
  // The reply is owned by the manager; if the context dies first the
  // connection above is gone, so make sure the reply still gets freed.
  // Disconnect first: abort() emits finished() at once, and the context is
  // only half alive while destroyed() runs.
  QObject::connect(context, &QObject::destroyed, reply, [reply] {
    reply->disconnect();
    reply->abort();
    reply->deleteLater();
  });
}

QString errorMessage(const HttpReply& reply) {
  const QJsonObject object = reply.json.object();
  for (const char* key : {"msg", "error_description", "message", "error"}) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isString() && !value.toString().isEmpty()) {
      return value.toString();
    }
  }
  if (!reply.text.isEmpty()) {
    return QStringLiteral("HTTP %1: %2").arg(reply.status).arg(reply.text);
  }
  return QStringLiteral("HTTP %1").arg(reply.status);
}

QString errorCode(const HttpReply& reply) {
  const QJsonObject object = reply.json.object();
  for (const char* key : {"error_code", "error"}) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isString()) {
      return value.toString();
    }
  }
  const QJsonValue code = object.value(QLatin1String("code"));
  return code.isString() ? code.toString() : QString();
}

}  // namespace skiv
