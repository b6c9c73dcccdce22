#include "skiv/components/icons.h"

#include <QPainter>
#include <QPixmap>

#include <functional>

namespace skiv {

namespace {

QIcon drawn(const QColor& color, const std::function<void(QPainter&, double)>& draw) {
  QIcon icon;
  for (int size : {16, 24, 32, 48}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, size / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    draw(p, size / 24.0);
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

QIcon terminalIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawRoundedRect(QRectF(2 * u, 4 * u, 20 * u, 16 * u), 2 * u, 2 * u);
    p.drawPolyline(QPolygonF({QPointF(6 * u, 9 * u), QPointF(9 * u, 12 * u), QPointF(6 * u, 15 * u)}));
    p.drawLine(QPointF(11 * u, 15 * u), QPointF(17 * u, 15 * u));
  });
}

QIcon logoutIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawPolyline(QPolygonF({QPointF(11 * u, 4 * u), QPointF(4 * u, 4 * u), QPointF(4 * u, 20 * u),
                              QPointF(11 * u, 20 * u)}));
    p.drawLine(QPointF(9 * u, 12 * u), QPointF(21 * u, 12 * u));
    p.drawPolyline(QPolygonF({QPointF(17 * u, 8 * u), QPointF(21 * u, 12 * u), QPointF(17 * u, 16 * u)}));
  });
}

}  // namespace skiv
