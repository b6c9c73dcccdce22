/*
 * Builds small, uniformly styled widgets for cards, plus a label that paints its own shortened
 * text. The builder functions return widgets without a parent, so the caller must place them in a
 * layout or otherwise own them.
 */
#include "skiv/components/card_parts.h"

#include <QPainter>
#include <QToolButton>

namespace skiv {

QLabel* iconLabel(const QIcon& icon, int size) {
  auto* label = new QLabel;
  label->setPixmap(icon.pixmap(size, size));
  label->setFixedSize(size, size);
  return label;
}

QLabel* titleLabel(const QString& text, const QColor& color) {
  auto* label = new QLabel(text);
  // Markup in the text is shown literally instead of being interpreted.
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet(QStringLiteral("color: %1; font-size: 15px;").arg(color.name()));
  return label;
}

QToolButton* iconButton(const char* name, const QIcon& icon, const QString& tip) {
  auto* button = new QToolButton;
  button->setObjectName(QLatin1String(name));
  button->setIcon(icon);
  button->setIconSize(QSize(24, 24));
  button->setAutoRaise(true);
  button->setToolTip(tip);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// The small minimum width lets a layout squeeze the label below its text's full width.
QSize ElidedLabel::minimumSizeHint() const {
  // Room for an ellipsis only: the rest is cut.
  return {fontMetrics().horizontalAdvance(QStringLiteral("...")), QLabel::minimumSizeHint().height()};
}

// Shortens the text at paint time for the current width, so text() keeps the full string and
// widening the label brings it back.
void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(foregroundRole()));
  const QRect area = contentsRect();
  p.drawText(area, static_cast<int>(alignment()), fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

}  // namespace skiv
