/*
 * Builds two icons, each once on its first call, and keeps them in function statics for the rest
 * of the run. The plain icon comes from an image file or is painted at six sizes. The connected
 * one is painted over pixmaps of the plain one, so it follows whichever source was used. Both need
 * the Qt application object to exist first.
 */
#include "skiv/app/app_icon.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>


namespace skiv {

namespace {

QPixmap drawnMark(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient fill(0, 0, size, size);
  fill.setColorAt(0, QColor(0x0E, 0xA5, 0xE9));
  fill.setColorAt(1, QColor(0x8B, 0x5C, 0xF6));
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
  // A "T" of two bars.
  p.setBrush(QColor(Qt::white));
  // At size 100 the crossbar spans 22 to 78 and the stem 43 to 57, both centred on 50.
  p.drawRect(QRectF(size * 0.22, size * 0.24, size * 0.56, size * 0.14));
  p.drawRect(QRectF(size * 0.43, size * 0.24, size * 0.14, size * 0.54));
  return pixmap;
}

}  // namespace

QIcon appIcon() {
  static const QIcon icon = [] {
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/assets/images/");
    for (const char* name : {"icon.png", "icon.ico"}) {
      if (QFileInfo::exists(folder + QLatin1String(name))) return QIcon(folder + QLatin1String(name));
    }
    QIcon drawn;
    for (int size : {16, 22, 32, 48, 64, 128}) drawn.addPixmap(drawnMark(size));
    return drawn;
  }();
  return icon;
}

QIcon connectedAppIcon() {
  static const QIcon icon = [] {
    QIcon marked;
    for (int size : {16, 22, 32, 48, 64, 128}) {
      QPixmap pixmap = appIcon().pixmap(size, size);
      QPainter p(&pixmap);
      p.setRenderHint(QPainter::Antialiasing);
      // At size 32 the dot's box is 14.72 wide and starts at 17.28, so it ends exactly at the
      // corner; the outline is 2 wide.
      const qreal dot = size * 0.46;
      const QRectF where(size - dot, size - dot, dot, dot);
      p.setPen(QPen(QColor(0x10, 0x10, 0x10), std::max(1.0, size / 16.0)));
      p.setBrush(QColor(0x4C, 0xAF, 0x50));
      p.drawEllipse(where.adjusted(0.5, 0.5, -0.5, -0.5));
      // The painter must release the pixmap before the icon copies it.
      p.end();
      marked.addPixmap(pixmap);
    }
    return marked;
  }();
  return icon;
}

}  // namespace skiv
