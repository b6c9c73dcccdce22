/*
 * Paints the switch from the checked and focus state that QAbstractButton keeps; the control has
 * no state of its own.
 */
#include "skiv/components/toggle_switch.h"

#include <QPainter>

#include "skiv/app/theme.h"

namespace skiv {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
  // Without this a click would not change isChecked(), which the painting depends on.
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setFixedSize(sizeHint());
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  const Theme& theme = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  p.setPen(isChecked() ? Qt::NoPen : QPen(theme.onSurface.darker(150), 2));
  p.setBrush(isChecked() ? theme.primary : theme.surface.lighter(200));
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  // In the 50 by 30 track the thumb is 22 wide, centred at x = 36, while on, and 16 wide, centred
  // at x = 16, while off.
  const double d = isChecked() ? track.height() - 8 : track.height() - 14;
  const double cx = isChecked() ? track.right() - 4 - d / 2 : track.left() + 7 + d / 2;
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? theme.onPrimary : theme.onSurface.darker(150));
  p.drawEllipse(QPointF(cx, track.center().y()), d / 2, d / 2);
  if (hasFocus()) {
    p.setPen(QPen(theme.primary.lighter(130), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0, height() / 2.0);
  }
}

}  // namespace skiv
