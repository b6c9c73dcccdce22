#include "skiv/app/termination.h"

namespace skiv {

// Windows ends GUI programs through their windows and the session; the
// tray's "Exit" is the way out there.
void watchTerminationRequests(QObject*, std::function<void()>) {}

}  // namespace skiv
