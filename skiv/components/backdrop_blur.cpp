#include "skiv/components/backdrop_blur.h"

#include <QColor>

#include <algorithm>
#include <cmath>
#include <vector>

namespace skiv {

namespace {

// One box pass along a line of `count` pixels `step` apart, edges clamped.
void blurLine(QRgb* line, int count, int step, int radius, std::vector<QRgb>& scratch) {
  scratch.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) scratch[static_cast<size_t>(i)] = line[i * step];
  const int window = 2 * radius + 1;
  int sum[4] = {0, 0, 0, 0};
  auto add = [&sum](QRgb p, int sign) {
    sum[0] += sign * qAlpha(p);
    sum[1] += sign * qRed(p);
    sum[2] += sign * qGreen(p);
    sum[3] += sign * qBlue(p);
  };
  auto at = [&](int i) { return scratch[static_cast<size_t>(std::clamp(i, 0, count - 1))]; };
  for (int i = -radius; i <= radius; ++i) add(at(i), 1);
  for (int i = 0; i < count; ++i) {
    line[i * step] = qRgba(sum[1] / window, sum[2] / window, sum[3] / window, sum[0] / window);
    add(at(i - radius), -1);
    add(at(i + radius + 1), 1);
  }
}

}  // namespace

void boxBlur(QImage& image, int radius) {
  if (image.isNull() || radius <= 0) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  std::vector<QRgb> scratch;
  const int width = image.width();
  const int height = image.height();
  const int stride = static_cast<int>(image.bytesPerLine() / 4);
  auto* pixels = reinterpret_cast<QRgb*>(image.bits());
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < height; ++y) blurLine(pixels + y * stride, width, 1, radius, scratch);
    for (int x = 0; x < width; ++x) blurLine(pixels + x, height, stride, radius, scratch);
  }
}

QImage blurredBackdrop(const QImage& source, double sigma) {
  if (source.isNull()) return {};
  const int width = std::max(1, source.width() / kBackdropScale);
  const int height = std::max(1, source.height() / kBackdropScale);
  QImage small = source.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                     .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Three box passes of width w give a variance of 3 (w^2 - 1) / 12.
  const double smallSigma = sigma / kBackdropScale;
  const int boxWidth = static_cast<int>(std::lround(std::sqrt(4 * smallSigma * smallSigma + 1)));
  boxBlur(small, std::max(1, boxWidth / 2));
  return small;
}

}  // namespace skiv
