#include "skiv/backend/log.h"

namespace skiv {

Q_LOGGING_CATEGORY(lcBackend, "skiv.backend", QtInfoMsg)
Q_LOGGING_CATEGORY(lcData, "skiv.data", QtInfoMsg)

}  // namespace skiv
