#pragma once

// The frosted frame around cards and forms: what lies beneath, blurred
// (from the background's shrunk backdrop), a thin light border, rounded
// corners and a soft shadow, with the content inside.

#include <QImage>
#include <QWidget>

#include "skiv/components/matrix_rain_background.h"

namespace skiv {

// What a frosted panel shows of the nearest MatrixRainBackground: its
// blurred backdrop cut to the panel and stretched to full size once per
// backdrop, so that the frames in between only copy it.
class BackdropCache {
 public:
  // Paints into `rect` of `widget` (the caller's painter clips).
  void paint(QPainter& painter, const QWidget& widget, const QRect& rect);

 private:
  qint64 sourceKey_ = 0;
  QRect sourceRect_;
  QImage scaled_;
};

class GlassCard : public QWidget, public RainCover {
  Q_OBJECT

 public:
  explicit GlassCard(QWidget* content, QWidget* parent = nullptr);
  // With every corner rounded by `cornerRadius` instead.
  GlassCard(QWidget* content, double cornerRadius, QWidget* parent = nullptr);

  static constexpr int kShadowBlur = 10;

  // The box without its rounded corners and edge pixels: filled with the
  // opaque background colour before anything else.
  QRegion opaqueRegion() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void paintFace(QPainter& painter);

  BackdropCache backdrop_;
  // The whole card as last drawn, for the backdrop of that key seen from
  // where the card then was.
  QImage face_;
  qint64 faceBackdrop_ = -1;
  QPoint facePlaced_;
  double clipRadius_ = 12;
  double borderRadius_ = 16;
};

}  // namespace skiv
