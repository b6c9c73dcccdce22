/*
 * Defines the four logging categories, each of which drops debug records by default.
 */
#include "skiv/backend/log.h"

namespace skiv {

Q_LOGGING_CATEGORY(lcBackend, "skiv.backend", QtInfoMsg)
Q_LOGGING_CATEGORY(lcData, "skiv.data", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDaemon, "skiv.daemon", QtInfoMsg)
Q_LOGGING_CATEGORY(lcShell, "skiv.shell", QtInfoMsg)

}  // namespace skiv
