/*
 * Blurs an image cheaply by shrinking it and running repeated box averages over it.
 * blurredBackdrop scales the source down, asks backdropRadius for the box size that suits the
 * reduced image, and hands both to boxBlur. That splits the pixels into four float planes, runs
 * blurLine over rows and columns, and packs the result back. The caller receives the small image
 * and has to stretch it itself.
 */
#include "skiv/components/backdrop_blur.h"

#include <QColor>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace skiv {

namespace {

// One box pass along a line of `count` values `step` apart, edges clamped.
// Floats: the faint glyphs (alpha 64 and less) would vanish in integer
// averages over dozens of pixels.
void blurLine(float* line, int count, int step, int radius, std::vector<float>& scratch) {
  // The line is overwritten while later averages still need its old values, so they are read from
  // this copy.
  scratch.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) scratch[static_cast<size_t>(i)] = line[i * step];
  auto at = [&](int i) { return scratch[static_cast<size_t>(std::clamp(i, 0, count - 1))]; };
  const float scale = 1.0f / static_cast<float>(2 * radius + 1);
  float sum = 0;
  for (int i = -radius; i <= radius; ++i) sum += at(i);
  // A sliding sum makes the cost independent of the radius. With values 3, 6, 9 and radius 1, the
  // first sum is 3+3+6=12, giving 4; adding 9 and dropping 3 gives 18, so 6; then 24, so 8.
  for (int i = 0; i < count; ++i) {
    line[i * step] = sum * scale;
    sum += at(i + radius + 1) - at(i - radius);
  }
}

}  // namespace

void boxBlur(QImage& image, int radius) {
  if (image.isNull() || radius <= 0) return;
  // Averaging premultiplied channels weights each colour by its alpha, so transparent pixels do
  // not tint their neighbours.
  if (image.format() != QImage::Format_ARGB32_Premultiplied) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  const int width = image.width();
  const int height = image.height();
  std::array<std::vector<float>, 4> planes;
  for (auto& plane : planes) plane.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < width; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
      planes[0][i] = static_cast<float>(qAlpha(row[x]));
      planes[1][i] = static_cast<float>(qRed(row[x]));
      planes[2][i] = static_cast<float>(qGreen(row[x]));
      planes[3][i] = static_cast<float>(qBlue(row[x]));
    }
  }
  std::vector<float> scratch;
  for (auto& plane : planes) {
    for (int pass = 0; pass < 3; ++pass) {
      for (int y = 0; y < height; ++y) blurLine(plane.data() + static_cast<size_t>(y) * width, width, 1, radius, scratch);
      // A column starts at x, and its neighbouring values lie one row width apart in the plane.
      for (int x = 0; x < width; ++x) blurLine(plane.data() + x, height, width, radius, scratch);
    }
  }
  auto channel = [](float v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); };
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
      // Plane 0 holds alpha, which qRgba takes last.
      row[x] = qRgba(channel(planes[1][i]), channel(planes[2][i]), channel(planes[3][i]), channel(planes[0][i]));
    }
  }
}

QImage blurredBackdrop(const QImage& source, double sigma) {
  if (source.isNull()) return {};
  // A source smaller than the scale would divide to zero, so each side stays at least one pixel.
  const int width = std::max(1, source.width() / kBackdropScale);
  const int height = std::max(1, source.height() / kBackdropScale);
  QImage small = source.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                     .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  boxBlur(small, backdropRadius(sigma));
  return small;
}

int backdropRadius(double sigma) {
  // Three box passes of width w give a variance of 3 (w^2 - 1) / 12.
  const double smallSigma = sigma / kBackdropScale;
  // Solving the variance for w gives sqrt(4 s^2 + 1). For sigma 100, s is 12.5, w rounds to 25 and
  // the radius is 12, which is again a box of 25.
  const int boxWidth = static_cast<int>(std::lround(std::sqrt(4 * smallSigma * smallSigma + 1)));
  return std::max(1, boxWidth / 2);
}

}  // namespace skiv
