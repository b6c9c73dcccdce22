#pragma once

// A polite request to end the program from outside (SIGTERM, SIGINT: a
// session logout, Ctrl+C) takes the same way out as the tray's "Exit", so
// that the daemon child is ended too instead of being left behind.

#include <functional>

class QObject;

namespace skiv {

// Runs `onRequest` on the GUI thread when such a request arrives.
void watchTerminationRequests(QObject* context, std::function<void()> onRequest);

}  // namespace skiv
