/*
 * Paints icons at run time as vector strokes. Each public function passes a colour and a drawing
 * lambda to drawn(), which runs the lambda once per pixmap size and gathers the results in one
 * QIcon. The lambdas give coordinates in grid units times `u` and inherit a pen in the icon colour
 * with no brush, so shapes come out as outlines unless fillWith() is called first. Nothing is
 * cached: each call paints its five pixmaps again, and since these are QPixmaps, the application
 * object must exist by then.
 */
#include "skiv/components/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <functional>

namespace skiv {

namespace {

// Each icon is drawn on a 24-unit grid; `u` is one unit in pixels.
QIcon drawn(const QColor& color, const std::function<void(QPainter&, double)>& draw) {
  // Several sizes, so that QIcon can serve a request for 20 pixels with strokes laid out for 20
  // instead of shrinking a large drawing.
  QIcon icon;
  for (int size : {16, 20, 24, 32, 48}) {
    QPixmap pixmap(size, size);
    // A new pixmap holds undefined pixels; without the fill they would show around the strokes.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The stroke is two grid units wide at each size: 2 pixels at 24, 4 at 48. The round cap also
    // turns drawPoint() into a round dot of that width, which the lock, wallet, help and warning
    // icons rely on.
    p.setPen(QPen(color, size / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    draw(p, size / 24.0);
    icon.addPixmap(pixmap);
  }
  return icon;
}

// Scales grid points to pixels in the given order: at 48 pixels `u` is 2, so {7, 12.5} becomes
// (14, 25). The caller chooses whether the shape is left open (drawPolyline) or closed
// (drawPolygon).
QPolygonF points(double u, std::initializer_list<QPointF> grid) {
  QPolygonF polygon;
  for (const QPointF& point : grid) polygon << point * u;
  return polygon;
}

// Affects what is drawn after it, up to the end of the current size; the next size starts with a
// new painter. The pen still strokes the edge, so a filled shape grows by one unit on each side.
void fillWith(QPainter& p) { p.setBrush(p.pen().color()); }

void tick(QPainter& p, double u) { p.drawPolyline(points(u, {{7, 12.5}, {10.5, 16}, {17, 9}})); }

}  // namespace

QIcon terminalIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawRoundedRect(QRectF(2 * u, 4 * u, 20 * u, 16 * u), 2 * u, 2 * u);
    p.drawPolyline(points(u, {{6, 9}, {9, 12}, {6, 15}}));
    p.drawLine(QPointF(11 * u, 15 * u), QPointF(17 * u, 15 * u));
  });
}

QIcon networkIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    // Each link ends inside its node's ring: (12, 7) is 2 units from the centre (12, 5) and the
    // radius is 2.5, so no gap shows.
    p.drawLine(QPointF(12 * u, 7 * u), QPointF(6 * u, 17 * u));
    p.drawLine(QPointF(12 * u, 7 * u), QPointF(18 * u, 17 * u));
    p.drawLine(QPointF(6 * u, 17 * u), QPointF(18 * u, 17 * u));
    for (QPointF centre : {QPointF(12, 5), QPointF(5, 18), QPointF(19, 18)}) {
      p.drawEllipse(QPointF(centre.x() * u, centre.y() * u), 2.5 * u, 2.5 * u);
    }
  });
}

QIcon logoutIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawPolyline(points(u, {{11, 4}, {4, 4}, {4, 20}, {11, 20}}));
    p.drawLine(QPointF(9 * u, 12 * u), QPointF(21 * u, 12 * u));
    p.drawPolyline(points(u, {{17, 8}, {21, 12}, {17, 16}}));
  });
}

QIcon loginIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    // The logout bracket mirrored (x becomes 24 - x), with the same right-pointing arrow moved 6
    // units left, so that it ends inside the bracket instead of outside.
    p.drawPolyline(points(u, {{13, 4}, {20, 4}, {20, 20}, {13, 20}}));
    p.drawLine(QPointF(3 * u, 12 * u), QPointF(15 * u, 12 * u));
    p.drawPolyline(points(u, {{11, 8}, {15, 12}, {11, 16}}));
  });
}

QIcon emailIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawRoundedRect(QRectF(3 * u, 5 * u, 18 * u, 14 * u), 2 * u, 2 * u);
    p.drawPolyline(points(u, {{4, 7}, {12, 13}, {20, 7}}));
  });
}

QIcon lockIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawRoundedRect(QRectF(5 * u, 10 * u, 14 * u, 11 * u), 2 * u, 2 * u);
    QPainterPath shackle;
    shackle.moveTo(8 * u, 10 * u);
    shackle.lineTo(8 * u, 7 * u);
    // Starts at 180 degrees, the point (8, 7) where the line ended. The negative sweep runs
    // clockwise over the top to (16, 7); a positive one would bulge downwards. arcTo() takes whole
    // degrees, unlike drawArc().
    shackle.arcTo(QRectF(8 * u, 3 * u, 8 * u, 8 * u), 180, -180);
    shackle.lineTo(16 * u, 10 * u);
    p.drawPath(shackle);
    p.drawPoint(QPointF(12 * u, 15.5 * u));
  });
}

namespace {

// Shared by both visibility icons. A quadratic curve only goes halfway to its control point, so
// the controls at y = 1 and y = 23 give lids that reach y = 6.5 and y = 17.5.
void eye(QPainter& p, double u) {
  QPainterPath outline;
  outline.moveTo(2 * u, 12 * u);
  outline.quadTo(12 * u, 1 * u, 22 * u, 12 * u);
  outline.quadTo(12 * u, 23 * u, 2 * u, 12 * u);
  p.drawPath(outline);
  p.drawEllipse(QPointF(12 * u, 12 * u), 3 * u, 3 * u);
}

}  // namespace

QIcon visibilityIcon(const QColor& color) { return drawn(color, eye); }

QIcon visibilityOffIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    eye(p, u);
    p.drawLine(QPointF(4 * u, 3 * u), QPointF(20 * u, 21 * u));
  });
}

QIcon personAddIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawEllipse(QPointF(10 * u, 8 * u), 4 * u, 4 * u);
    QPainterPath body;
    body.moveTo(2 * u, 20 * u);
    // The shoulders peak at y = 15.5, which leaves a gap below the head, whose circle ends at y =
    // 12.
    body.quadTo(10 * u, 11 * u, 18 * u, 20 * u);
    body.closeSubpath();
    p.drawPath(body);
    p.drawLine(QPointF(20 * u, 6 * u), QPointF(20 * u, 12 * u));
    p.drawLine(QPointF(17 * u, 9 * u), QPointF(23 * u, 9 * u));
  });
}

QIcon tokenIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawPolygon(points(u, {{12, 2}, {21, 7}, {21, 17}, {12, 22}, {3, 17}, {3, 7}}));
    p.drawPolygon(points(u, {{12, 7.5}, {16, 9.75}, {16, 14.25}, {12, 16.5}, {8, 14.25}, {8, 9.75}}));
  });
}

QIcon sendIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    // The fourth point, (5, 12), is the notch in the tail; the line below runs from it towards the
    // tip.
    p.drawPolygon(points(u, {{3, 4}, {21, 12}, {3, 20}, {5, 12}}));
    p.drawLine(QPointF(5 * u, 12 * u), QPointF(13 * u, 12 * u));
  });
}

QIcon checkIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) { p.drawPolyline(points(u, {{4, 12.5}, {9.5, 18}, {20, 6.5}})); });
}

// drawArc() counts in sixteenths of a degree, counter-clockwise from three o'clock. The arc runs
// from 120 over 300 degrees to 420, that is 60, and so leaves a 60-degree gap centred on the top.
QIcon powerIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    // Open at the top, where the bar stands.
    p.drawArc(QRectF(4 * u, 5 * u, 16 * u, 16 * u), 120 * 16, 300 * 16);
    p.drawLine(QPointF(12 * u, 2.5 * u), QPointF(12 * u, 11 * u));
  });
}

QIcon walletIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawRoundedRect(QRectF(3 * u, 5 * u, 18 * u, 15 * u), 2 * u, 2 * u);
    // The clasp's right edge, 13 + 8 = 21, lies on the wallet's own edge, 3 + 18 = 21, so the two
    // strokes coincide.
    p.drawRoundedRect(QRectF(13 * u, 10 * u, 8 * u, 5 * u), 1.5 * u, 1.5 * u);
    p.drawPoint(QPointF(16 * u, 12.5 * u));
  });
}

QIcon helpIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawEllipse(QPointF(12 * u, 12 * u), 9.5 * u, 9.5 * u);
    QPainterPath mark;
    mark.moveTo(9 * u, 9.5 * u);
    // The arc's circle is centred on (12, 9) with radius 3. It sweeps clockwise from the left,
    // over the top and 40 degrees past the right side, where the curve below takes it down to the
    // stem.
    mark.arcTo(QRectF(9 * u, 6 * u, 6 * u, 6 * u), 180, -220);
    mark.quadTo(12 * u, 12.5 * u, 12 * u, 14 * u);
    p.drawPath(mark);
    p.drawPoint(QPointF(12 * u, 17.5 * u));
  });
}

QIcon cycloneIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawEllipse(QPointF(12 * u, 12 * u), 2.5 * u, 2.5 * u);
    // Two arcs of 150 degrees, half a turn apart, with 30-degree gaps between them. The lines
    // below touch the same circle at its top (y = 5) and bottom (y = 19).
    p.drawArc(QRectF(5 * u, 5 * u, 14 * u, 14 * u), 30 * 16, 150 * 16);
    p.drawArc(QRectF(5 * u, 5 * u, 14 * u, 14 * u), 210 * 16, 150 * 16);
    p.drawLine(QPointF(3 * u, 5 * u), QPointF(9 * u, 5 * u));
    p.drawLine(QPointF(15 * u, 19 * u), QPointF(21 * u, 19 * u));
  });
}

QIcon checkCircleIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawEllipse(QPointF(12 * u, 12 * u), 9.5 * u, 9.5 * u);
    tick(p, u);
  });
}

QIcon warningIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawPolygon(points(u, {{12, 3}, {22, 20.5}, {2, 20.5}}));
    p.drawLine(QPointF(12 * u, 9.5 * u), QPointF(12 * u, 14 * u));
    p.drawPoint(QPointF(12 * u, 17.5 * u));
  });
}

QIcon offlineBoltIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawEllipse(QPointF(12 * u, 12 * u), 9.5 * u, 9.5 * u);
    // Must follow the ring: with the brush set earlier the circle would be filled too, and the
    // bolt would vanish in the same colour.
    fillWith(p);
    p.drawPolygon(points(u, {{13, 5.5}, {8, 13}, {11.5, 13}, {11, 18.5}, {16, 11}, {12.5, 11}}));
  });
}

QIcon searchIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawEllipse(QPointF(10 * u, 10 * u), 6 * u, 6 * u);
    // The handle starts about 6.4 units from the lens centre, within the stroke of the radius 6
    // ring, so they join.
    p.drawLine(QPointF(14.5 * u, 14.5 * u), QPointF(20.5 * u, 20.5 * u));
  });
}

QIcon refreshIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    // From 60 degrees over 290 to 350, leaving a gap at the upper right. The arrowhead sits at the
    // 60-degree end, near (16, 5).
    p.drawArc(QRectF(4 * u, 4 * u, 16 * u, 16 * u), 60 * 16, 290 * 16);
    p.drawPolyline(points(u, {{14, 3}, {17.5, 5.5}, {15, 9}}));
  });
}

QIcon stopIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    fillWith(p);
    p.drawRect(QRectF(7 * u, 7 * u, 10 * u, 10 * u));
  });
}

QIcon playIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    fillWith(p);
    p.drawPolygon(points(u, {{8, 5}, {19, 12}, {8, 19}}));
  });
}

QIcon clearAllIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawLine(QPointF(5 * u, 7 * u), QPointF(19 * u, 7 * u));
    p.drawLine(QPointF(3 * u, 12 * u), QPointF(17 * u, 12 * u));
    // Each line is 14 units long and 2 further left than the one above. This one's round cap
    // already reaches x = 0, the pixmap's edge.
    p.drawLine(QPointF(1 * u, 17 * u), QPointF(15 * u, 17 * u));
  });
}

QIcon codeIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawPolyline(points(u, {{8, 6}, {2.5, 12}, {8, 18}}));
    // The left chevron mirrored about x = 12: 8 becomes 16 and 2.5 becomes 21.5.
    p.drawPolyline(points(u, {{16, 6}, {21.5, 12}, {16, 18}}));
  });
}

QIcon arrowBackIcon(const QColor& color) {
  return drawn(color, [](QPainter& p, double u) {
    p.drawLine(QPointF(4 * u, 12 * u), QPointF(20 * u, 12 * u));
    p.drawPolyline(points(u, {{11, 5}, {4, 12}, {11, 19}}));
  });
}

}  // namespace skiv
