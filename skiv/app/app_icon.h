#pragma once

#include <QIcon>

namespace skiv {

// "assets/images/icon.png" (or icon.ico) beside the executable when it is
// installed there; otherwise the same mark drawn here, so that a build
// tree and the tests have an icon too.
QIcon appIcon();
// The same icon with a green dot in its lower right corner: this machine
// is connected.
QIcon connectedAppIcon();

}  // namespace skiv
