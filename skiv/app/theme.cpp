/*
 * Derives a set of colours from two seeds by changing their lightness and scaling their
 * saturation, then maps it onto Qt's palette roles. The theme in use lives in one function static
 * that current() reads and apply() overwrites, so a reference taken from current() sees later
 * changes.
 */
#include "skiv/app/theme.h"

#include <QApplication>
#include <QPalette>

namespace skiv {

namespace {

Theme& currentTheme() {
  static Theme theme = Theme::fromSeed(QColor(0x0E, 0xA5, 0xE9), QColor(0x8B, 0x5C, 0xF6), true);
  return theme;
}

// The seed's hue and saturation at another lightness: a tonal step.
QColor tone(const QColor& seed, double lightness, double saturationScale = 1.0) {
  const QColor hsl = seed.toHsl();
  // The cap matters for scales above 1, since fromHslF rejects a saturation outside 0 to 1.
  return QColor::fromHslF(hsl.hslHueF(), std::min(1.0, hsl.hslSaturationF() * saturationScale), lightness);
}

}  // namespace

Theme Theme::fromSeed(QColor seed, QColor secondarySeed, bool dark) {
  Theme t;
  if (dark) {
    t.primary = tone(seed, 0.74);
    t.onPrimary = tone(seed, 0.16);
    t.secondary = tone(secondarySeed, 0.80);
    // A quarter of the saturation leaves only a tint: the default seed's 0.89 or so drops to about
    // 0.22.
    t.surface = tone(seed, 0.07, 0.25);
    t.onSurface = tone(seed, 0.90, 0.15);
    t.background = tone(seed, 0.06, 0.25);
  } else {
    t.primary = tone(seed, 0.38);
    t.onPrimary = QColor(Qt::white);
    t.secondary = tone(secondarySeed, 0.42);
    t.surface = tone(seed, 0.98, 0.25);
    t.onSurface = tone(seed, 0.10, 0.15);
    t.background = t.surface;
  }
  t.shadow = QColor(Qt::black);
  t.error = dark ? QColor(0xFF, 0xB4, 0xAB) : QColor(0xBA, 0x1A, 0x1A);
  return t;
}

const Theme& Theme::current() { return currentTheme(); }

void Theme::apply(QApplication& app, const Theme& theme) {
  // Stored before the palette is set, so widgets that react to the palette change already read the
  // new colours through current().
  currentTheme() = theme;
  app.setStyle(QStringLiteral("Fusion"));
  QPalette p;
  p.setColor(QPalette::Window, theme.background);
  p.setColor(QPalette::WindowText, theme.onSurface);
  // lighter(130) multiplies the HSV value by 1.3: in the default dark theme about 0.086 becomes
  // 0.11, and buttons at 160 reach 0.14, so fields and buttons stand out from the window.
  p.setColor(QPalette::Base, theme.surface.lighter(130));
  p.setColor(QPalette::AlternateBase, theme.surface.lighter(150));
  p.setColor(QPalette::Text, theme.onSurface);
  p.setColor(QPalette::Button, theme.surface.lighter(160));
  p.setColor(QPalette::ButtonText, theme.onSurface);
  p.setColor(QPalette::Highlight, theme.primary);
  p.setColor(QPalette::HighlightedText, theme.onPrimary);
  p.setColor(QPalette::ToolTipBase, theme.surface);
  p.setColor(QPalette::ToolTipText, theme.onSurface);
  p.setColor(QPalette::Link, theme.primary);
  p.setColor(QPalette::PlaceholderText, theme.onSurface.darker(160));
  // These must follow the plain Text and ButtonText calls, which set every colour group and would
  // overwrite the disabled shade.
  p.setColor(QPalette::Disabled, QPalette::Text, theme.onSurface.darker(200));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, theme.onSurface.darker(200));
  app.setPalette(p);
}

}  // namespace skiv
