#include "skiv/backend/log.h"

namespace skiv {

Q_LOGGING_CATEGORY(lcBackend, "skiv.backend")
Q_LOGGING_CATEGORY(lcData, "skiv.data")

}  // namespace skiv
