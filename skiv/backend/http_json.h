#pragma once

// One JSON request over QNetworkAccessManager. The reply is read whole,
// parsed, and handed over as status plus document; what counts as a failure
// and which message it carries is the caller's business (the auth and table
// interfaces word their errors differently).

#include <QByteArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QObject>

#include "skiv/backend/result.h"

class QNetworkAccessManager;

namespace skiv {

struct HttpReply {
  int status = 0;
  QJsonDocument json;  // null when the body was empty or, on a failure status, not JSON
  QString text;        // a failure status's body when it was not JSON (trimmed, bounded)
};

// Sends `verb` with `body` (empty for none). The callback runs on `context`'s
// thread, and not at all if `context` is destroyed first. Transport failures
// (refused connection, timeout, malformed JSON) arrive as a Failure; any
// HTTP status arrives as an HttpReply.
void sendJson(QNetworkAccessManager& network, QNetworkRequest request, const QByteArray& verb,
              const QByteArray& body, QObject* context, Callback<HttpReply> done);

// The message a JSON error body carries, trying the keys both services use;
// falls back to "HTTP <status>".
QString errorMessage(const HttpReply& reply);
QString errorCode(const HttpReply& reply);

}  // namespace skiv
