#pragma once

// Small pieces the cards are made of: an icon as a label, a title in a
// colour, a flat icon button with a tooltip, and a label that cuts its
// text with an ellipsis where it does not fit.

#include <QColor>
#include <QIcon>
#include <QLabel>

class QToolButton;

namespace skiv {

QLabel* iconLabel(const QIcon& icon, int size = 24);
QLabel* titleLabel(const QString& text, const QColor& color);
QToolButton* iconButton(const char* name, const QIcon& icon, const QString& tip);

class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace skiv
