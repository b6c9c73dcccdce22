#pragma once

// HTTP client of the operator's API server (the Ordell), bound to one
// sign-in state. It is rebuilt whenever that state changes, so a client
// always sends the token it was built with and never needs to look again.

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include "skiv/backend/auth_session.h"
#include "skiv/backend/result.h"

class QNetworkAccessManager;

namespace skiv {

class ApiClient {
 public:
  ApiClient(QUrl baseUrl, SessionPtr session, QNetworkAccessManager& network);

  // GET base + path. Without a session nothing is sent and the callback
  // gets "Session not found" (on the next turn of the event loop, like any
  // other answer). Runs `done` on `context`, and not at all once it is gone.
  void get(const QString& path, QObject* context, Callback<QJsonObject> done) const;

  // GET "/auth/token": the reply's "access_token", the anchor token handed
  // to the daemon on connect.
  void fetchAnchorToken(QObject* context, Callback<QString> done) const;

  const QUrl& baseUrl() const noexcept { return baseUrl_; }
  const SessionPtr& session() const noexcept { return session_; }

 private:
  QUrl baseUrl_;
  SessionPtr session_;
  QPointer<QNetworkAccessManager> network_;
};

}  // namespace skiv
