#include "skiv/components/matrix_rain_background.h"

#include <QEvent>

#include <cmath>
#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "skiv/app/theme.h"
#include "skiv/components/backdrop_blur.h"

namespace skiv {

namespace {

// Frames of the rain per second: the glyphs move a few pixels a frame, and
// 30 keeps the motion smooth at a fraction of the CPU of the display rate.
constexpr int kFrameIntervalMs = 40;
constexpr int kBackdropRefreshMs = 250;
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
  // Where glyphs were and where they are now; the rest of the window stays.
  QRegion dirty = columnStrips(glyphs_) + columnStrips(next);
  glyphs_ = std::move(next);
  ++frames_;
  backdropStale_ = true;
  update(dirty.boundingRect());
}

QRegion MatrixRainBackground::columnStrips(const std::vector<MatrixPainter::Glyph>& glyphs) const {
  QRegion region;
  size_t i = 0;
  while (i < glyphs.size()) {
    // Glyphs come column by column; one strip per run of the same column.
    const double x = glyphs[i].topLeft.x();
    double top = glyphs[i].topLeft.y();
    double bottom = top;
    for (; i < glyphs.size() && glyphs[i].topLeft.x() == x; ++i) {
      top = std::min(top, glyphs[i].topLeft.y());
      bottom = std::max(bottom, glyphs[i].topLeft.y());
    }
    region += QRect(static_cast<int>(x), static_cast<int>(std::floor(top)), MatrixPainter::kBoxWidth,
                    static_cast<int>(std::ceil(bottom - top)) + MatrixPainter::kBoxHeight + 1);
  }
  return region;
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
  painter.fillRect(event->rect(), palette().color(QPalette::Window));
  const QRectF area = event->rect();
  // Only the glyphs in the repainted area: the clip would drop the rest,
  // but only after their work was done.
  std::vector<MatrixPainter::Glyph> visible;
  visible.reserve(glyphs_.size());
  for (const auto& g : glyphs_) {
    if (area.intersects(QRectF(g.topLeft, QSizeF(MatrixPainter::kBoxWidth, MatrixPainter::kBoxHeight)))) {
      visible.push_back(g);
    }
  }
  painter_->draw(painter, visible);
}

void MatrixRainBackground::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  backdrop_ = QImage();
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
