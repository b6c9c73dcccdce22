/*
 * Draws an arc whose start and length both derive from angle_, which a timer advances while the
 * widget is shown.
 */
#include "skiv/components/progress_spinner.h"

#include <QPainter>

namespace skiv {

ProgressSpinner::ProgressSpinner(QColor color, int size, QWidget* parent) : QWidget(parent), color_(color) {
  setObjectName(QStringLiteral("progressSpinner"));
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  timer_.setInterval(16);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // Steps of 8 degrees make 45 ticks a turn, about 0.7 seconds at 16 ms each.
    angle_ = (angle_ + 8) % 360;
    update();
  });
}

void ProgressSpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double stroke = std::max(2.0, width() / 9.0);
  p.setPen(QPen(color_, stroke, Qt::SolidLine, Qt::FlatCap));
  // Inset by half the pen width, as the pen straddles the line and would otherwise be clipped at
  // the edges.
  const QRectF ring = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
  // The arc grows and shrinks as it turns, as the familiar indicator does.
  const int span = 60 + std::abs(180 - (angle_ * 2) % 360);
  // drawArc() counts in sixteenths of a degree, counter-clockwise, so the negated start turns the
  // arc clockwise. The span is 240 degrees at angle_ 0 and 64 at 88.
  p.drawArc(ring, -angle_ * 16, span * 16);
}

void ProgressSpinner::showEvent(QShowEvent*) { timer_.start(); }

void ProgressSpinner::hideEvent(QHideEvent*) { timer_.stop(); }

}  // namespace skiv
