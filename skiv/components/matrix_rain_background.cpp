#include "skiv/components/matrix_rain_background.h"

#include <QEvent>

#include <algorithm>
#include <cmath>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "skiv/app/theme.h"
#include "skiv/components/backdrop_blur.h"

namespace skiv {

namespace {

// Frames of the rain per second: the glyphs move a few pixels a frame, and
// 20 keeps the motion smooth at a fraction of the CPU of the display rate
// (a background behind the cards: nobody follows one glyph).
constexpr int kFrameIntervalMs = 50;
constexpr int kBackdropRefreshMs = 1000;
constexpr double kBackdropSigma = 100;

}  // namespace

MatrixRainBackground::MatrixRainBackground(QWidget* content, QWidget* parent)
    : QWidget(parent), columns_(MatrixPainter::kStates) {
  const Theme& theme = Theme::current();
  painter_ = std::make_unique<MatrixPainter>(columns_, theme.primary, theme.secondary);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (content) layout->addWidget(content);
  // Every pixel is painted here, background included.
  setAttribute(Qt::WA_OpaquePaintEvent);
  timer_.setInterval(kFrameIntervalMs);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &MatrixRainBackground::tick);
}

MatrixRainBackground* MatrixRainBackground::of(const QWidget* widget) {
  for (QWidget* w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
    if (auto* background = qobject_cast<MatrixRainBackground*>(w)) return background;
  }
  return nullptr;
}

void MatrixRainBackground::tick() {
  std::vector<MatrixPainter::Glyph> next = painter_->nextFrame(size());
  // Where glyphs were and where they are now; the rest stays on screen.
  const QRegion moved = dirtyStrips(glyphs_, next);
  glyphs_ = std::move(next);
  // What an opaque panel hides is neither drawn nor copied to the screen;
  // it is drawn when the panel no longer hides it and it is repainted.
  lastDirty_ = moved - covered();
  ++frames_;
  backdropStale_ = true;
  update(lastDirty_);
  refreshBackdropIfDue();
}

void MatrixRainBackground::drawRain(QImage& target, const QRegion& area, QPoint offset) const {
  const quint32 window = palette().color(QPalette::Window).rgb();
  uchar* const bits = target.bits();
  const qsizetype stride = target.bytesPerLine();
  std::vector<MatrixPainter::Glyph> inside;
  // Rectangle by rectangle, each cleared and then drawn while its lines
  // are still in the cache.
  for (const QRect& r : area) {
    for (int y = r.top(); y <= r.bottom(); ++y) {
      std::fill_n(reinterpret_cast<quint32*>(bits + y * stride) + r.left(), r.width(), window);
    }
    // The rectangle on this widget, where the glyphs are placed.
    const QRect own = r.translated(-offset);
    // Glyphs come column by column: those left of the rectangle are
    // skipped in one search.
    const double left = own.left() - MatrixPainter::kBoxWidth;
    auto g = std::lower_bound(glyphs_.begin(), glyphs_.end(), left,
                              [](const MatrixPainter::Glyph& glyph, double x) { return glyph.topLeft.x() <= x; });
    inside.clear();
    for (; g != glyphs_.end() && g->topLeft.x() <= own.right(); ++g) {
      // Where the glyph lands: the blend rounds to whole pixels, and a
      // glyph at y 124.4 is drawn from row 124.
      const int top = g->topLeft.toPoint().y();
      if (top + MatrixPainter::kBoxHeight > own.top() && top <= own.bottom()) inside.push_back(*g);
    }
    painter_->blend(target, inside, r, offset);
  }
}

bool MatrixRainBackground::drawRainOnDevice(QPainter& painter) const {
  // On screen the painter draws into the window's backing store, an image
  // the rain can be blended into directly: no frame of our own to clear,
  // draw and then copy. Anything else (a scaled screen, a pixmap of
  // another format) goes through the frame.
  QPaintEngine* engine = painter.paintEngine();
  if (!engine || engine->type() != QPaintEngine::Raster) return false;
  QPaintDevice* device = engine->paintDevice();
  if (!device || device->devType() != QInternal::Image) return false;
  auto* image = static_cast<QImage*>(device);
  if (image->format() != QImage::Format_RGB32 && image->format() != QImage::Format_ARGB32_Premultiplied) return false;
  if (image->devicePixelRatio() != 1.0) return false;
  const QTransform& transform = painter.deviceTransform();
  if (transform.type() > QTransform::TxTranslate) return false;
  const QPoint offset(qRound(transform.dx()), qRound(transform.dy()));
  if (QPointF(offset) != QPointF(transform.dx(), transform.dy())) return false;
  // Where this widget may paint now, in the image's pixels: the repainted
  // part of it less the opaque widgets above it.
  const QRegion clip = engine->systemClip();
  if (clip.isEmpty()) return false;
  drawRain(*image, clip & image->rect() & rect().translated(offset), offset);
  return true;
}

QRegion MatrixRainBackground::dirtyStrips(const std::vector<MatrixPainter::Glyph>& before,
                                          const std::vector<MatrixPainter::Glyph>& after) const {
  // A grid of screen columns by bands of kBandHeight rows: a cell is dirty
  // when a glyph was or is in it. Each band becomes a few wide rectangles,
  // gaps of up to kBridgedColumns clean columns painted over: every
  // rectangle of the region costs a clip, a pass over the glyphs and a
  // copy to the screen, and hundreds of small ones cost far more than the
  // few pixels saved.
  constexpr int kBandHeight = 64;
  constexpr int kBridgedColumns = 3;
  const int columns = MatrixPainter::columnCount(width()) + 1;
  const int bands = (height() + kBandHeight - 1) / kBandHeight;
  if (columns <= 0 || bands <= 0) return {};
  std::vector<char> cells(static_cast<size_t>(columns) * static_cast<size_t>(bands), 0);
  auto mark = [&](const std::vector<MatrixPainter::Glyph>& glyphs) {
    for (const MatrixPainter::Glyph& g : glyphs) {
      const int column = static_cast<int>(g.topLeft.x()) / MatrixPainter::kCellSize;
      if (column < 0 || column >= columns) continue;
      const int first = std::max(0, static_cast<int>(std::floor(g.topLeft.y() / kBandHeight)));
      const int last = std::min(bands - 1, static_cast<int>(std::floor((g.topLeft.y() + MatrixPainter::kBoxHeight) /
                                                                       kBandHeight)));
      for (int band = first; band <= last; ++band) cells[static_cast<size_t>(band * columns + column)] = 1;
    }
  };
  mark(before);
  mark(after);
  std::vector<QRect> rects;
  for (int band = 0; band < bands; ++band) {
    const char* row = &cells[static_cast<size_t>(band * columns)];
    int column = 0;
    while (column < columns) {
      if (!row[column]) {
        ++column;
        continue;
      }
      const int first = column;
      int last = column;
      for (int next = column + 1; next < columns && next <= last + kBridgedColumns + 1; ++next) {
        if (row[next]) last = next;
      }
      const int left = first * MatrixPainter::kCellSize;
      const int right = std::min(width(), last * MatrixPainter::kCellSize + MatrixPainter::kBoxWidth);
      const int top = band * kBandHeight;
      rects.emplace_back(left, top, right - left, std::min(height(), top + kBandHeight) - top);
      column = last + 1;
    }
  }
  // Already banded, sorted and apart, as setRects wants them.
  QRegion region;
  region.setRects(rects.data(), static_cast<int>(rects.size()));
  return region;
}

void MatrixRainBackground::addCover(QWidget* cover) {
  auto* shape = dynamic_cast<const RainCover*>(cover);
  if (!shape) return;
  std::erase_if(covers_, [cover](const Cover& c) { return !c.widget || c.widget == cover; });
  covers_.push_back(Cover{cover, shape});
}

QRegion MatrixRainBackground::covered() const {
  QRegion region;
  for (const Cover& cover : covers_) {
    QWidget* widget = cover.widget;
    if (!widget || !widget->isVisible() || !isAncestorOf(widget)) continue;
    // Only what shows of it: a panel scrolled half out of its view hides
    // nothing beyond the view's edge.
    const QRegion hides = cover.shape->opaqueRegion() & widget->visibleRegion();
    region += hides.translated(widget->mapTo(this, QPoint(0, 0)));
  }
  return region;
}

void MatrixRainBackground::refreshBackdropIfDue() {
  if (backdropAge_.isValid() && backdropAge_.elapsed() < kBackdropRefreshMs) return;
  // The panels showing the backdrop repaint now and take the new one; the
  // rest of the time the rain's repaints leave them alone.
  for (const Cover& cover : covers_) {
    if (cover.widget && cover.widget->isVisible()) cover.widget->update();
  }
  if (covers_.empty()) backdropAge_.start();  // nothing asks; count from here
}

const QImage& MatrixRainBackground::backdrop() {
  const bool due = !backdropAge_.isValid() || backdropAge_.elapsed() >= kBackdropRefreshMs;
  if (backdrop_.isNull() || (backdropStale_ && due)) {
    // The frame drawn straight at the shrunk size: the same as shrinking a
    // full-size copy once the blur has run, for a fraction of the work.
    QImage small(std::max(1, width() / kBackdropScale), std::max(1, height() / kBackdropScale),
                 QImage::Format_ARGB32_Premultiplied);
    small.fill(Qt::transparent);
    {
      QPainter painter(&small);
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      painter.scale(1.0 / kBackdropScale, 1.0 / kBackdropScale);
      painter_->draw(painter, glyphs_);
    }
    boxBlur(small, backdropRadius(kBackdropSigma));
    backdrop_ = std::move(small);
    backdropStale_ = false;
    backdropAge_.start();
  }
  return backdrop_;
}

void MatrixRainBackground::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  if (drawRainOnDevice(painter)) return;
  if (frame_.size() != size()) frame_ = QImage(size(), QImage::Format_RGB32);
  drawRain(frame_, event->region() & rect(), QPoint());
  // Rectangle by rectangle: under a clip of one rectangle the copy is a
  // plain blit, where the whole region as clip sends every scanline
  // through span blending (spread over threads, whose hand-offs cost more
  // than the copy).
  for (const QRect& area : event->region()) {
    painter.setClipRect(area);
    painter.drawImage(area.topLeft(), frame_, area);
  }
}

void MatrixRainBackground::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  backdrop_ = QImage();
  frame_ = QImage();
}

void MatrixRainBackground::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (window() != watchedWindow_) {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = window();
    watchedWindow_->installEventFilter(this);
  }
  updateRunning();
}

void MatrixRainBackground::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  updateRunning();
}

bool MatrixRainBackground::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watchedWindow_ &&
      (event->type() == QEvent::WindowStateChange || event->type() == QEvent::Hide || event->type() == QEvent::Show)) {
    updateRunning();
  }
  return QWidget::eventFilter(watched, event);
}

void MatrixRainBackground::updateRunning() {
  const bool onScreen = isVisible() && !window()->isMinimized();
  if (onScreen && !timer_.isActive()) {
    timer_.start();
  } else if (!onScreen && timer_.isActive()) {
    timer_.stop();
  }
}

}  // namespace skiv
