#pragma once

// A loopback stand-in for the daemon's IPC port, for replies the real
// daemon never sends: one split into single bytes, a refusal of a stop, a
// connection closed without a reply, no reply at all.

#include <QByteArray>
#include <QObject>
#include <QTcpServer>

#include <string>

#include "tolvar/proto/tolvar.pb.h"

namespace skiv::testing {

class FakeDaemon : public QObject {
  Q_OBJECT

 public:
  enum class Behaviour { replyInPieces, closeWithoutReply, silent };

  FakeDaemon();
  quint16 port() const { return server_.serverPort(); }

  void setBehaviour(Behaviour behaviour) { behaviour_ = behaviour; }
  // The reply sent in pieces: its type and response text.
  void setReply(tolvar::MessageType type, const QByteArray& response);

  // Status requests are apart from the commands: answered with the
  // stand-in status once one is set, unanswered before (as a daemon that
  // predates them), and counted on their own.
  void setStatus(const tolvar::IpcStatus& status);
  int statusRequests() const { return statusRequests_; }

  // Commands (every request but a status request).
  int requests() const { return requests_; }
  tolvar::MessageType lastType() const { return lastType_; }
  // The encoded body of the last request.
  const std::string& lastBody() const { return lastBody_; }

 private:
  void onConnection();

  QTcpServer server_;
  Behaviour behaviour_ = Behaviour::replyInPieces;
  QByteArray reply_;
  QByteArray statusReply_;
  int requests_ = 0;
  int statusRequests_ = 0;
  tolvar::MessageType lastType_ = tolvar::MessageType(0);
  std::string lastBody_;
};

}  // namespace skiv::testing
