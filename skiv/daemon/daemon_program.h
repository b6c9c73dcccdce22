#pragma once

// Where the daemon executable comes from. On Linux it is the installed
// `tolvar-daemon` beside `skiv` (or the configured path): the installed file
// is the one that carries the network capability, and nothing is written to
// a shared temporary folder where another local user could plant or swap
// it. On Windows the executable travels as an asset and is written out to
// the user's own temporary folder first.

#include <QString>

#include "skiv/backend/result.h"

namespace skiv {

// `configured` is the "daemon-path" setting, empty for the default.
Result<QString> prepareDaemonProgram(const QString& configured);

// Whether this user may read the system journal, where the service
// tolvar-daemon logs: root and the members of the groups adm and
// systemd-journal (Linux; elsewhere never).
bool mayReadSystemJournal();

}  // namespace skiv
