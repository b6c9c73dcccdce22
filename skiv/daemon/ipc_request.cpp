/*
 * Sends one encoded frame to the daemon over loopback and hands the decoded reply, or a failure,
 * to a callback. An IpcExchange carries each request: the socket's signals take it from connecting
 * through writing to collecting bytes, and success, errors, the timeout and the caller's
 * destruction all end in finish. Nothing blocks, so the calling thread needs a running event loop
 * for an answer to come.
 */
#include "skiv/daemon/ipc_request.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <string_view>

#include "tolvar/wire/frame.h"

namespace skiv {

namespace {

// Owns its socket and deletes itself when the exchange ends, whichever way.
class IpcExchange : public QObject {
 public:
  IpcExchange(const IpcEndpoint& endpoint, QByteArray frame, QObject* context, Callback<IpcResult> done)
      : frame_(std::move(frame)), context_(context), done_(std::move(done)) {
    timer_.setSingleShot(true);
    timer_.setInterval(endpoint.replyTimeout);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { finish(failure(QStringLiteral("IPC response timeout"))); });
    QObject::connect(&socket_, &QTcpSocket::connected, this, &IpcExchange::onConnected);
    QObject::connect(&socket_, &QTcpSocket::readyRead, this, &IpcExchange::onReadyRead);
    QObject::connect(&socket_, &QTcpSocket::disconnected, this, &IpcExchange::onDisconnected);
    QObject::connect(&socket_, &QTcpSocket::errorOccurred, this, &IpcExchange::onError);
    // The caller went away: nobody waits for the answer any more.
    QObject::connect(context, &QObject::destroyed, this, [this] { finish(std::nullopt); });
    // Connecting to loopback does not hang, but nothing here may wait forever.
    timer_.start();
    socket_.connectToHost(QHostAddress::LocalHost, endpoint.port);
  }

 private:
  void onConnected() {
    wrote_ = true;
    socket_.write(frame_);
    // Starts the count afresh, so the reply gets its full time however long connecting took.
    timer_.start();
  }

  void onReadyRead() {
    const QByteArray bytes = socket_.readAll();
    decoder_.feed(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    auto frame = decoder_.next();
    if (!frame) {
      finish(failure(QString::fromStdString(frame.error().text())));
      return;
    }
    if (!frame->has_value()) return;  // wait for more
    IpcResult result;
    result.header = (*frame)->header;
    result.body = (*frame)->body;
    if (auto s = tolvar::wire::decodeBody((*frame)->body, result.response); !s) {
      finish(failure(QString::fromStdString(s.error().text())));
      return;
    }
    finish(std::move(result));  // bytes beyond the first reply are ignored
  }

  void onDisconnected() {
    // The last piece may arrive together with the close. If it completes the reply, finish has
    // already run and the call below does nothing.
    if (socket_.bytesAvailable() > 0) onReadyRead();
    finish(failure(QStringLiteral("Socket closed prematurely")));
  }

  void onError(QAbstractSocket::SocketError error) {
    // A peer that closes shows up as disconnected(), which says it better.
    if (error == QAbstractSocket::RemoteHostClosedError) return;
    if (!wrote_) {
      finish(failure(socket_.errorString()));
    } else {
      finish(failure(QStringLiteral("Socket error: ") + socket_.errorString()));
    }
  }

  // Acts once; later calls return at the flag. The socket's signals are cut before abort, which
  // could otherwise report a disconnect back into this object. It uses deleteLater because the
  // callers are slots, still running on a signal of the member socket or timer.
  void finish(std::optional<Result<IpcResult>> result) {
    if (finished_) return;
    finished_ = true;
    timer_.stop();
    socket_.disconnect(this);
    socket_.abort();
    if (result && context_) done_(std::move(*result));
    deleteLater();
  }

  QTcpSocket socket_;
  QTimer timer_;
  tolvar::wire::FrameDecoder decoder_;
  QByteArray frame_;
  QPointer<QObject> context_;
  Callback<IpcResult> done_;
  bool finished_ = false;
  bool wrote_ = false;
};

}  // namespace

void sendIpcRequest(const IpcEndpoint& endpoint, tolvar::MessageType type, const QByteArray& body,
                    QObject* context, Callback<IpcResult> done) {
  const std::string frame =
      tolvar::wire::encodeFrame(type, std::string_view(body.constData(), static_cast<size_t>(body.size())));
  // No pointer is kept: the exchange lives until finish schedules its deletion.
  new IpcExchange(endpoint, QByteArray(frame.data(), static_cast<qsizetype>(frame.size())), context,
                  std::move(done));
}

}  // namespace skiv
