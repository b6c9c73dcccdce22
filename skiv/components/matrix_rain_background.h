#pragma once

// The animated background: falling glyphs at the bottom, the content on
// top. It holds its own 100 column states for its whole life. Each tick
// repaints only the strips the columns moved through, less what opaque
// panels (covers) hide, and frosted panels above it get the frame shrunk
// and blurred (backdrop()), refreshed a few times a second. The animation
// only runs while the window is on screen: a hidden or minimised window
// (the app living in the tray for days) costs no CPU.

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QRegion>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <vector>

#include "skiv/components/matrix_painter.h"

namespace skiv {

// A panel that paints every pixel of its opaqueRegion() itself: the rain
// under it never needs repainting, and the panel itself only when the
// backdrop it shows has changed.
class RainCover {
 public:
  virtual ~RainCover() = default;
  // In the widget's own coordinates.
  virtual QRegion opaqueRegion() const = 0;
};

class MatrixRainBackground : public QWidget {
  Q_OBJECT

 public:
  explicit MatrixRainBackground(QWidget* content, QWidget* parent = nullptr);

  // The nearest background under `widget`, if any.
  static MatrixRainBackground* of(const QWidget* widget);

  // The frame shrunk by kBackdropScale and blurred with sigma 100; at most
  // two recomputations a second, since motion barely shows through it.
  const QImage& backdrop();

  // `cover` (a widget above this background) hides the rain under its
  // opaqueRegion() while it is visible. Kept until the widget goes.
  void addCover(QWidget* cover);

  // The part of the last tick's repaint that the rain asked for, in this
  // widget's coordinates: for tests of what a tick costs.
  const QRegion& lastDirty() const { return lastDirty_; }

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
  // What the glyphs of `before` and `after` cover, in a few rectangles.
  QRegion dirtyStrips(const std::vector<MatrixPainter::Glyph>& before,
                      const std::vector<MatrixPainter::Glyph>& after) const;
  // Clears `area` of `target` (an RGB32 or premultiplied ARGB32 image in
  // which this widget starts at `offset`) and draws the glyphs there.
  void drawRain(QImage& target, const QRegion& area, QPoint offset) const;
  // The same straight into the device `painter` draws on, when it is such
  // an image; false when it is not (nothing drawn).
  bool drawRainOnDevice(QPainter& painter) const;
  // What the visible covers hide, in this widget's coordinates.
  QRegion covered() const;
  // Frosted panels repaint with a new backdrop once it is due.
  void refreshBackdropIfDue();

  struct Cover {
    QPointer<QWidget> widget;
    const RainCover* shape;
  };

  std::vector<MatrixColumn> columns_;
  std::unique_ptr<MatrixPainter> painter_;
  QTimer timer_;
  std::vector<MatrixPainter::Glyph> glyphs_;
  QImage frame_;  // scratch for devices the rain cannot draw on directly
  QImage backdrop_;
  QElapsedTimer backdropAge_;
  bool backdropStale_ = true;
  quint64 frames_ = 0;
  QWidget* watchedWindow_ = nullptr;
  std::vector<Cover> covers_;
  QRegion lastDirty_;
};

}  // namespace skiv
