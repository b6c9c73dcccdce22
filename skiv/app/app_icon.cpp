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

}  // namespace skiv
