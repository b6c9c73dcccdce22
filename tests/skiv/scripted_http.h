#pragma once

// A loopback HTTP/1.1 responder for rows no real backend would send
// (malformed rows, duplicate session rows, odd tiers). Each request is
// answered by the route whose method and path match, and remembered so a
// test can look at what the client sent. One request per connection.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

#include <functional>

namespace skiv::testing {

struct ScriptedRequest {
  QByteArray method;
  QUrl url;  // path and query as sent
  QMap<QByteArray, QByteArray> headers;  // lower-case names
  QByteArray body;
};

struct ScriptedResponse {
  int status = 200;  // 0: never answer (the connection stays open)
  QByteArray body;
  bool held = false;  // answered only at releaseHeld(), to order answers
};

class ScriptedHttp : public QObject {
  Q_OBJECT

 public:
  using Route = std::function<ScriptedResponse(const ScriptedRequest&)>;

  ScriptedHttp();
  QUrl url() const;

  void route(const QByteArray& method, const QString& path, Route route);
  void json(const QString& path, const QByteArray& body, int status = 200) {
    route("GET", path, [body, status](const ScriptedRequest&) { return ScriptedResponse{status, body}; });
  }

  const QList<ScriptedRequest>& requests() const { return requests_; }

  // Sends the answers held back so far, in the order of their requests.
  void releaseHeld();

 Q_SIGNALS:
  void requestServed();

 private:
  void onConnection();

  QTcpServer server_;
  QHash<QString, Route> routes_;
  QList<ScriptedRequest> requests_;
  QList<std::function<void()>> held_;
};

}  // namespace skiv::testing
