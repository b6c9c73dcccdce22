#pragma once

// One exchange with the daemon's IPC port: a fresh loopback connection, one
// frame out, the first whole frame back. Replies may arrive in any number of
// pieces (split inside the length prefix or the header); they are assembled
// by the shared frame decoder, which also bounds what a peer can make us
// buffer.

#include <QByteArray>
#include <QObject>

#include <chrono>
#include <string>

#include "skiv/backend/result.h"
#include "tolvar/proto/tolvar.pb.h"

namespace skiv {

struct IpcResult {
  tolvar::Header header;
  tolvar::IpcResponse response;
  std::string body;  // the reply's body as received, for the types beside IpcResponse
};

struct IpcEndpoint {
  quint16 port = 3000;
  std::chrono::milliseconds replyTimeout{30000};  // counted from the write
};

// Calls `done` exactly once on `context`'s thread, or never once `context`
// is gone (the connection is then closed). Failures carry the messages
// "Socket error: <text>", "Socket closed prematurely" and "IPC response
// timeout"; a refused connection carries the system's text.
void sendIpcRequest(const IpcEndpoint& endpoint, tolvar::MessageType type, const QByteArray& body,
                    QObject* context, Callback<IpcResult> done);

}  // namespace skiv
