#pragma once

// Diagnostic log categories of the GUI's data layer. Records go to Qt's
// message handler (stderr by default), never to the screen, and never carry
// a token. QT_LOGGING_RULES="skiv.*.debug=true" shows the debug records.

#include <QLoggingCategory>

namespace skiv {

Q_DECLARE_LOGGING_CATEGORY(lcBackend)  // skiv.backend: HTTP, session, preferences
Q_DECLARE_LOGGING_CATEGORY(lcData)     // skiv.data: cached values and their loads
Q_DECLARE_LOGGING_CATEGORY(lcDaemon)   // skiv.daemon: the daemon child, its IPC and connection state
Q_DECLARE_LOGGING_CATEGORY(lcShell)    // skiv.shell: window, tray and start-up

}  // namespace skiv
