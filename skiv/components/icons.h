#pragma once

// The line icons the app draws itself, in one colour, after the shapes of
// the usual icon set (so a user recognises them) but drawn here: the app
// carries no icon font.

#include <QColor>
#include <QIcon>

namespace skiv {

QIcon terminalIcon(const QColor& color);
// Three nodes joined: the network view.
QIcon networkIcon(const QColor& color);
QIcon logoutIcon(const QColor& color);
QIcon loginIcon(const QColor& color);

// Form fields and their actions.
QIcon emailIcon(const QColor& color);
QIcon lockIcon(const QColor& color);
QIcon visibilityIcon(const QColor& color);     // the text is shown
QIcon visibilityOffIcon(const QColor& color);  // the text is hidden
QIcon personAddIcon(const QColor& color);
QIcon tokenIcon(const QColor& color);
QIcon sendIcon(const QColor& color);
QIcon checkIcon(const QColor& color);

// Home, portals and the daemon.
QIcon powerIcon(const QColor& color);
QIcon walletIcon(const QColor& color);
QIcon helpIcon(const QColor& color);
QIcon cycloneIcon(const QColor& color);
QIcon checkCircleIcon(const QColor& color);
QIcon warningIcon(const QColor& color);
QIcon offlineBoltIcon(const QColor& color);
QIcon searchIcon(const QColor& color);
QIcon refreshIcon(const QColor& color);
QIcon stopIcon(const QColor& color);
QIcon playIcon(const QColor& color);
QIcon clearAllIcon(const QColor& color);
QIcon codeIcon(const QColor& color);
QIcon arrowBackIcon(const QColor& color);

}  // namespace skiv
