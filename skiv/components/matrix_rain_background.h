#pragma once

// The animated background: falling glyphs at the bottom, the content on
// top. It holds its own 100 column states for its whole life. Each tick
// repaints only the strips the columns moved through, and frosted panels
// above it get the frame shrunk and blurred (backdrop()). The animation
// only runs while the window is on screen: a hidden or minimised window
// (the app living in the tray for days) costs no CPU.

#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <vector>

#include "skiv/components/matrix_painter.h"

namespace skiv {

class MatrixRainBackground : public QWidget {
  Q_OBJECT

 public:
  explicit MatrixRainBackground(QWidget* content, QWidget* parent = nullptr);

  // The nearest background under `widget`, if any.
  static MatrixRainBackground* of(const QWidget* widget);

  // The frame shrunk by kBackdropScale and blurred with sigma 100; at most
  // a few recomputations a second, since motion barely shows through it.
  const QImage& backdrop();

  bool isAnimating() const { return timer_.isActive(); }
  quint64 framesPainted() const { return frames_; }
  void setFrameInterval(int ms) { timer_.setInterval(ms); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void tick();
  void updateRunning();
  // The strips of the screen columns that `glyphs` cover.
  QRegion columnStrips(const std::vector<MatrixPainter::Glyph>& glyphs) const;

  std::vector<MatrixColumn> columns_;
  std::unique_ptr<MatrixPainter> painter_;
  QTimer timer_;
  std::vector<MatrixPainter::Glyph> glyphs_;
  QImage backdrop_;
  QElapsedTimer backdropAge_;
  bool backdropStale_ = true;
  quint64 frames_ = 0;
  QWidget* watchedWindow_ = nullptr;
};

}  // namespace skiv
