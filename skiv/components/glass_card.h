#pragma once

// The frosted frame around cards and forms: what lies beneath, blurred
// (from the background's shrunk backdrop), a thin light border, rounded
// corners and a soft shadow, with the content inside.

#include <QWidget>

namespace skiv {

// Paints the blurred backdrop of the nearest MatrixRainBackground into
// `rect` of `widget`, clipped to `path` by the caller's painter.
void paintBackdrop(QPainter& painter, const QWidget& widget, const QRectF& rect);

class GlassCard : public QWidget {
  Q_OBJECT

 public:
  explicit GlassCard(QWidget* content, QWidget* parent = nullptr);

  static constexpr int kShadowBlur = 10;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace skiv
