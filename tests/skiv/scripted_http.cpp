/*
 * Answers HTTP requests on the loopback interface with what a test has set up for their method and
 * path. Each connection gathers its bytes in a buffer of its own until head and body are complete.
 * Then the matching route is called, the request is remembered, and the reply is sent, kept for
 * releaseHeld() or left out. Requests are read from the event loop, so a test has to let events
 * run before it looks at them.
 */
#include "scripted_http.h"

#include <QPointer>
#include <QTcpSocket>

#include <utility>

namespace skiv::testing {

// Port 0 lets the system pick a free port, which url() reads back.
ScriptedHttp::ScriptedHttp() {
  server_.listen(QHostAddress::LocalHost, 0);
  connect(&server_, &QTcpServer::newConnection, this, &ScriptedHttp::onConnection);
}

QUrl ScriptedHttp::url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort())); }

// The key looks like "GET /rows", without any query, and a second route for the same key replaces
// the first.
void ScriptedHttp::route(const QByteArray& method, const QString& path, Route route) {
  routes_.insert(QString::fromLatin1(method) + QLatin1Char(' ') + path, std::move(route));
}

void ScriptedHttp::releaseHeld() {
  // Empties the list before sending, so a reply goes out once even if this is called again.
  const auto answers = std::exchange(held_, {});
  for (const auto& answer : answers) answer();
}

void ScriptedHttp::onConnection() {
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
      buffer->append(socket->readAll());
      const qsizetype end = buffer->indexOf("\r\n\r\n");
      if (end < 0) return;
      ScriptedRequest request;
      const QList<QByteArray> lines = buffer->left(end).split('\n');
      const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
      request.method = first.value(0);
      request.url = QUrl::fromEncoded(first.value(1));
      qsizetype length = 0;
      for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0) continue;
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        request.headers.insert(name, lines[i].mid(colon + 1).trimmed());
        if (name == "content-length") length = lines[i].mid(colon + 1).trimmed().toLongLong();
      }
      // The 4 is the blank line after the head. With end at 100 and a length of 20, the request is
      // complete at 124 bytes; until then the next read starts over with the longer buffer.
      if (buffer->size() < end + 4 + length) return;
      request.body = buffer->mid(end + 4, length);
      buffer->clear();

      const auto found = routes_.constFind(QString::fromLatin1(request.method) + QLatin1Char(' ') + request.url.path());
      const ScriptedResponse response =
          found == routes_.cend() ? ScriptedResponse{404, R"({"message":"no such route"})"} : (*found)(request);
      requests_.append(request);
      if (response.status == 0) {
        Q_EMIT requestServed();
        return;
      }
      QByteArray reply = "HTTP/1.1 " + QByteArray::number(response.status) + " X\r\n";
      reply += "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
               QByteArray::number(response.body.size()) + "\r\n\r\n" + response.body;
      // A held reply can outlive its connection; the guarded pointer turns null when the socket is
      // deleted.
      QPointer<QTcpSocket> target(socket);
      auto send = [target, reply] {
        if (!target) return;
        target->write(reply);
        target->disconnectFromHost();
      };
      if (response.held) {
        held_.append(send);
      } else {
        send();
      }
      Q_EMIT requestServed();
    });
  }
}

}  // namespace skiv::testing
