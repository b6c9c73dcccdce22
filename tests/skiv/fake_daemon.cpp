/*
 * Answers framed IPC requests on a loopback socket with replies that a test has scripted. The two
 * setters encode complete frames up front and keep them as raw bytes; onConnection gives each
 * socket its own decoder, records the request it reads and then acts on the behaviour set at that
 * moment. Status requests leave that path early, so they change neither the command count nor the
 * last type and body.
 */
#include "fake_daemon.h"

#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <string_view>

#include "tolvar/wire/frame.h"

namespace skiv::testing {

FakeDaemon::FakeDaemon() {
  // Port 0 lets the system pick a free port, which port() reports once the server is listening.
  server_.listen(QHostAddress::LocalHost, 0);
  connect(&server_, &QTcpServer::newConnection, this, &FakeDaemon::onConnection);
  setReply(tolvar::IPC_ACK, "success");
}

void FakeDaemon::setReply(tolvar::MessageType type, const QByteArray& response) {
  tolvar::IpcResponse body;
  body.set_response(response.toStdString());
  const std::string frame = tolvar::wire::encodeFrame(type, body.SerializeAsString());
  reply_ = QByteArray(frame.data(), static_cast<qsizetype>(frame.size()));
  // A second frame behind the first must be ignored by the client.
  reply_ += reply_;
}

void FakeDaemon::setStatus(const tolvar::IpcStatus& status) {
  const std::string frame = tolvar::wire::encodeFrame(tolvar::IPC_STATUS, status.SerializeAsString());
  statusReply_ = QByteArray(frame.data(), static_cast<qsizetype>(frame.size()));
}

void FakeDaemon::onConnection() {
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    // Shared with the read callback, so a request that arrives in several reads is put together
    // across calls.
    auto decoder = std::make_shared<tolvar::wire::FrameDecoder>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, decoder] {
      const QByteArray bytes = socket->readAll();
      decoder->feed(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
      auto frame = decoder->next();
      if (!frame || !frame->has_value()) return;
      if ((*frame)->header.type() == tolvar::IPC_STATUS_REQUEST) {
        ++statusRequests_;
        if (!statusReply_.isEmpty()) socket->write(statusReply_);
        return;
      }
      ++requests_;
      lastType_ = (*frame)->header.type();
      lastBody_ = (*frame)->body;
      switch (behaviour_) {
        case Behaviour::silent:
          return;
        case Behaviour::closeWithoutReply:
          socket->disconnectFromHost();
          return;
        case Behaviour::replyInPieces: {
          // One byte per turn of the event loop, each flushed on its own,
          // so the client sees the length, the header and the body split.
          auto* timer = new QTimer(socket);
          // The socket owns the timer and the callback owns the offset, so a connection that goes
          // away ends its reply.
          auto offset = std::make_shared<qsizetype>(0);
          connect(timer, &QTimer::timeout, socket, [this, socket, timer, offset] {
            if (*offset >= reply_.size()) {
              timer->stop();
              return;
            }
            socket->write(reply_.mid((*offset)++, 1));
            socket->flush();
          });
          timer->start(1);
          return;
        }
      }
    });
  }
}

}  // namespace skiv::testing
