#pragma once

// The app's one theme: dark, derived from the seed colour 0xFF0EA5E9 (sky
// blue) with the secondary colour 0xFF8B5CF6 (violet). A light variant
// exists for completeness; the dark one is always used.

#include <QColor>

class QApplication;

namespace skiv {

// The colours of a state (running, online, connected; stopped, a warning),
// the same in every theme.
inline const QColor kStateGreen{0x4C, 0xAF, 0x50};
inline const QColor kStateRed{0xF4, 0x43, 0x36};
inline const QColor kStateAmber{0xFF, 0xC1, 0x07};

struct Theme {
  QColor primary;
  QColor onPrimary;
  QColor secondary;
  QColor surface;
  QColor onSurface;
  QColor background;
  QColor shadow;
  QColor error;

  static Theme fromSeed(QColor seed, QColor secondarySeed, bool dark);
  // The theme in use; the dark one unless apply() was given another.
  static const Theme& current();
  // Sets the application's palette and style sheet from `theme`.
  static void apply(QApplication& app, const Theme& theme);
};

}  // namespace skiv
