#pragma once

// The few line icons the app draws itself, in one colour.

#include <QColor>
#include <QIcon>

namespace skiv {

QIcon terminalIcon(const QColor& color);
QIcon logoutIcon(const QColor& color);

}  // namespace skiv
