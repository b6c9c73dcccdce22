#pragma once

// A Gaussian blur of sigma 100 over a whole window is what the frosted
// panels show. At that sigma nothing finer than a few dozen pixels survives,
// so the blur runs on a copy shrunk by kBackdropScale, where it costs
// next to nothing, and is stretched back when drawn.

#include <QImage>

namespace skiv {

inline constexpr int kBackdropScale = 8;

// `source` shrunk by kBackdropScale and blurred with the equivalent of a
// Gaussian of `sigma` full-size pixels (three box passes).
QImage blurredBackdrop(const QImage& source, double sigma);

// Three box passes of radius `radius` each way, in place (premultiplied ARGB).
void boxBlur(QImage& image, int radius);

// The box radius whose three passes at the shrunk size match a Gaussian of
// `sigma` full-size pixels.
int backdropRadius(double sigma);

}  // namespace skiv
