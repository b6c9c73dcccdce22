#pragma once

// The app's one theme: dark, derived from the seed colour 0xFF0EA5E9 (sky
// blue) with the secondary colour 0xFF8B5CF6 (violet). A light variant
// exists for completeness; the dark one is always used.

#include <QColor>

class QApplication;

namespace skiv {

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
