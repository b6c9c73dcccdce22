#pragma once

// "Start at login": the freedesktop autostart entry
// $XDG_CONFIG_HOME/autostart/tolvar.desktop (~/.config by default), which the
// desktop runs when the user logs in. Off until the user turns it on; the
// package installs no entry of its own, so it is the user's alone.

#include <QString>

#include "skiv/backend/result.h"

namespace skiv {

QString autostartEntryPath();
bool startsAtLogin();
// On: writes the entry, which starts `program` (this skiv); off: removes it.
Result<Done> setStartAtLogin(bool on, const QString& program);

}  // namespace skiv
