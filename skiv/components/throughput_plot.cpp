/*
 * Keeps two queues of rates in step and paints them as lines against one shared scale. addSample
 * and clear change both queues together and ask for a repaint; paintEvent then works everything
 * out afresh from the queues, taking the scale from scaleTop and the texts from rateText. Because
 * the scale follows the largest rate still held, it falls again once a peak has left the queues.
 */
#include "skiv/components/throughput_plot.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <cmath>

#include "skiv/app/theme.h"

namespace skiv {
namespace {

// The received line and the sent line.
const QColor kInColor(0x4c, 0xaf, 0x50);
const QColor kOutColor(0x42, 0xa5, 0xf5);

}  // namespace

// 1536 gives "1.5 KiB/s"; plain bytes are rounded to a whole number. The loop stops at the last
// unit, so larger rates just show a bigger number of GiB/s.
QString rateText(double bytesPerSecond) {
  static constexpr std::array<const char*, 4> kUnits = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
  size_t unit = 0;
  while (bytesPerSecond >= 1024 && unit + 1 < kUnits.size()) {
    bytesPerSecond /= 1024;
    ++unit;
  }
  return unit == 0 ? QStringLiteral("%1 %2").arg(std::round(bytesPerSecond)).arg(QLatin1String(kUnits[unit]))
                   : QStringLiteral("%1 %2").arg(bytesPerSecond, 0, 'f', 1).arg(QLatin1String(kUnits[unit]));
}

ThroughputPlot::ThroughputPlot(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("throughputPlot"));
  setMinimumHeight(120);
}

void ThroughputPlot::addSample(double inPerSecond, double outPerSecond) {
  // With 0.0 as the first argument, std::max turns a negative rate, and also NaN, into 0, so the
  // scale and the lines start from zero.
  in_.push_back(std::max(0.0, inPerSecond));
  out_.push_back(std::max(0.0, outPerSecond));
  while (in_.size() > kSeconds) in_.pop_front();
  while (out_.size() > kSeconds) out_.pop_front();
  update();
}

void ThroughputPlot::clear() {
  in_.clear();
  out_.clear();
  update();
}

double ThroughputPlot::scaleTop() const {
  double top = 1024;  // an idle tunnel still gets a scale of 1 KiB/s
  for (double v : in_) top = std::max(top, v);
  for (double v : out_) top = std::max(top, v);
  // Up to 1, 2 or 5 times a power of ten: a round number on the scale.
  const double magnitude = std::pow(10.0, std::floor(std::log10(top)));
  // An idle 1024 has the magnitude 1000 and becomes 2000, labelled "2.0 KiB/s"; 34000 becomes
  // 50000.
  for (double step : {1.0, 2.0, 5.0, 10.0}) {
    if (top <= step * magnitude) return step * magnitude;
  }
  return top;
}

void ThroughputPlot::paintEvent(QPaintEvent*) {
  const Theme& theme = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF area = QRectF(rect()).adjusted(8, 20, -8, -8);
  QColor grid = theme.onSurface;
  grid.setAlpha(40);
  p.setPen(QPen(grid, 1));
  for (int i = 0; i <= 4; ++i) {
    const double y = area.top() + area.height() * i / 4;
    p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
  }
  // At least 1024, so the division in drawLine is never by zero.
  const double top = scaleTop();
  p.setPen(theme.onSurface);
  p.drawText(QRectF(area.left(), 0, area.width(), 18), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("%1 \u2014 last %2 s").arg(rateText(top)).arg(kSeconds));

  // The newest sample at the right edge, one step per second.
  auto drawLine = [&](const std::deque<double>& values, const QColor& color) {
    if (values.size() < 2) return;
    QPainterPath path;
    // Sixty samples span 59 steps: a full queue starts at the left edge, two samples cover just
    // the last step.
    const double step = area.width() / (kSeconds - 1);
    const double startX = area.right() - step * static_cast<double>(values.size() - 1);
    for (size_t i = 0; i < values.size(); ++i) {
      const QPointF point(startX + step * static_cast<double>(i), area.bottom() - area.height() * values[i] / top);
      if (i == 0) {
        path.moveTo(point);
      } else {
        path.lineTo(point);
      }
    }
    p.setPen(QPen(color, 2));
    p.drawPath(path);
  };
  drawLine(in_, kInColor);
  drawLine(out_, kOutColor);

  const QString legendIn = QStringLiteral("in %1").arg(rateText(in_.empty() ? 0 : in_.back()));
  const QString legendOut = QStringLiteral("out %1").arg(rateText(out_.empty() ? 0 : out_.back()));
  p.setPen(kInColor);
  // Ends 120 pixels short of the right edge to leave room for the sent rate.
  p.drawText(QRectF(area.left(), 0, area.width() - 120, 18), Qt::AlignRight | Qt::AlignVCenter, legendIn);
  p.setPen(kOutColor);
  p.drawText(QRectF(area.left(), 0, area.width(), 18), Qt::AlignRight | Qt::AlignVCenter, legendOut);
}

}  // namespace skiv
