#include "picture_fit.h"

#include <algorithm>
#include <cmath>

#include "round_up.h"

namespace {

// The crop's slack around the drawn bounds, in job units.
constexpr double kCropSlack = 0.8;

int64_t clipMarginPixels(const RenderConfig& c) {
  return c.clipMargin > 0 ? truncToInt32(c.clipMargin) : 0;
}

}  // namespace

void fitCanvas(RenderConfig& c, const Bounds& b) {
  c.offset.x = b.left;
  c.offset.y = b.top;
  const double least = c.density > 0 ? std::ceil(1.000001 / c.density) : 0.0;
  c.canvasWidth = truncToInt32(std::fmax(b.right - b.left + 2 * c.margin, least));
  c.canvasHeight = truncToInt32(std::fmax(b.bottom - b.top + 2 * c.margin, least));
  c.renderSizeSet = true;
}

PixelSize canvasPixels(const RenderConfig& c, double density) {
  return {truncToInt32(c.canvasWidth * density), truncToInt32(c.canvasHeight * density)};
}

PixelSize writtenPixels(const RenderConfig& c, const Bounds& b, double d) {
  const PixelSize canvas = canvasPixels(c, d);
  if (!c.clipImage || !drewSomething(b)) return canvas;
  // The crop's own arithmetic, on the canvas the settings make.
  const double L = (b.left - c.offset.x) + c.margin;
  const double R = (b.right - c.offset.x) + c.margin;
  const double T = (b.top - c.offset.y) + c.margin;
  const double B = (b.bottom - c.offset.y) + c.margin;
  const int64_t x1 = std::max(ceilToInt32((std::fmax(L, 0.0) - kCropSlack) * d), 0);
  const int64_t y1 = std::max(ceilToInt32((std::fmax(T, 0.0) - kCropSlack) * d), 0);
  const int64_t x2 = std::min<int64_t>(ceilToInt32((R + kCropSlack) * d), canvas.width);
  const int64_t y2 = std::min<int64_t>(ceilToInt32((B + kCropSlack) * d), canvas.height);
  if (x1 >= x2 || y1 >= y2) return canvas;  // the crop refuses and the canvas is written
  const int64_t cm = clipMarginPixels(c);
  return {x2 - x1 + 1 + 2 * cm, y2 - y1 + 1 + 2 * cm};
}

double densityWithin(const RenderConfig& c, const Bounds& b, double maxSide, bool fitted) {
  double d = c.density;
  if (!(maxSide > 0) || c.canvasWidth <= 0 || c.canvasHeight <= 0) return d;
  // A fitted canvas is fitted again at each density tried: its sides keep a
  // pixel whatever the density.
  auto longer = [&](double density) {
    RenderConfig at = c;
    at.density = density;
    if (fitted) fitCanvas(at, b);
    const PixelSize s = writtenPixels(at, b, density);
    return std::max(s.width, s.height);
  };
  if (static_cast<double>(longer(d)) <= maxSide) return d;
  // A first guess from the extent of what is written, which a crop's side
  // exceeds by less than two pixels and the clip margins.
  double extent = std::max(c.canvasWidth, c.canvasHeight);
  double room = maxSide;
  if (c.clipImage && drewSomething(b)) {
    extent = std::max(b.right - b.left, b.bottom - b.top) + 2 * kCropSlack;
    room = maxSide - 1 - 2 * static_cast<double>(clipMarginPixels(c));
  }
  if (room > 0 && extent > 0) d = std::min(d, room / extent);
  // Below this the shorter side of the canvas has no pixel and no picture is
  // made (a hair above 1 / side, so that the product does not round below 1).
  const double least = fitted ? 0.0 : 1.000001 / std::min(c.canvasWidth, c.canvasHeight);
  for (int i = 0; i < 64 && d > least && d > 0; ++i) {
    const int64_t side = longer(d);
    if (static_cast<double>(side) <= maxSide) return d;
    d *= maxSide / static_cast<double>(side + 1);
  }
  return std::min(c.density, least);
}
