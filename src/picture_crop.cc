// clipBound: the finished picture cut down to the drawn bounds plus 0.8
// units of slack, framed by a white border of clipMargin pixels; in the
// picture's own buffer when the rows can move forward, else into a new one.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "burn_dispatch.h"
#include "diagnostics.h"
#include "rasterizer.h"
#include "round_up.h"

namespace {

// Bytes of rows moved between two looks at the stop flag.
constexpr int64_t kBytesBetweenLooks = int64_t{4} << 20;

bool stopSet(const std::atomic<bool>* stop) {
  return stop && stop->load(std::memory_order_relaxed);
}

// The crop in pixels: columns x1..x2 and rows y1..y2 - 1 of the picture go to
// a picture of W x H pixels (bytes in all), cm pixels in from its corner;
// rowBytes of each row lie inside the old picture.
struct Crop {
  int32_t x1, y1, x2, y2;
  int64_t cm, W, H;
  uint64_t bytes;
  size_t rowBytes;
};

// Whether there is anything to crop, with the verbose line of each reason not to.
bool hasDrawing(const PreviewRenderer& r) {
  const RenderConfig& c = r.config;
  const Bounds& b = r.bounds;
  if (c.fastDetectBounds) {
    if (c.verbose) printOut("clipBound returned because fastDetectBounds is true");
    return false;
  }
  if (b.left > b.right || b.top > b.bottom) {
    if (c.verbose) printOut("clipBound returned because bounds is empty");
    return false;
  }
  if (!r.imageData) {
    if (c.verbose) printOut("clipBound returned because imageData is NULL");
    return false;
  }
  return true;
}

// The drawn bounds shifted onto the canvas, widened by the slack, in pixels
// and clamped to the picture; false when nothing of them is left, with the
// error line unless the canvas was fitted to the drawing.
bool cropRectangle(const PreviewRenderer& r, Crop& k) {
  const RenderConfig& c = r.config;
  const Bounds& b = r.bounds;
  const double L = (b.left - c.offset.x) + c.margin;
  const double R = (b.right - c.offset.x) + c.margin;
  const double T = (b.top - c.offset.y) + c.margin;
  const double B = (b.bottom - c.offset.y) + c.margin;
  k.x1 = std::max(ceilToInt32((std::fmax(L, 0.0) - 0.8) * c.density), 0);
  k.y1 = std::max(ceilToInt32((std::fmax(T, 0.0) - 0.8) * c.density), 0);
  k.x2 = std::min(ceilToInt32((R + 0.8) * c.density), r.imageWidth);
  k.y2 = std::min(ceilToInt32((B + 0.8) * c.density), r.imageHeight);
  if (k.x1 >= k.x2 || k.y1 >= k.y2) {
    if (r.fitBounds) {
      // A fitted canvas holds the drawing and its margin by construction: the
      // rectangle is empty only where the slack rounds past a canvas a pixel
      // or two wide, and that canvas is already the picture of the drawing.
      if (c.verbose) printOut("clipBound returned because the fitted canvas is the crop");
      return false;
    }
    reportError(formatText("clipBound: clip error (x1 >= x2 || y1 >= y2)  x1 %d y1 %d x2 %d y2 %d",
                           k.x1, k.y1, k.x2, k.y2));
    return false;
  }
  if (c.verbose) {
    printOut(formatText("clipBound: clip x1 %d y1 %d x2 %d y2 %d\n", k.x1, k.y1, k.x2, k.y2));
  }
  return true;
}

// The size of the cropped picture with its border.
void cropSize(const PreviewRenderer& r, Crop& k) {
  const double clipMargin = r.config.clipMargin;
  k.cm = clipMargin > 0 ? truncToInt32(clipMargin) : 0;
  k.W = int64_t{k.x2} - k.x1 + 1 + 2 * k.cm;
  k.H = int64_t{k.y2} - k.y1 + 1 + 2 * k.cm;
  k.bytes = static_cast<uint64_t>(k.W) * static_cast<uint64_t>(k.H) * 4;
  const int64_t lastColumn = std::min<int64_t>(k.x2, int64_t{r.imageWidth} - 1);
  k.rowBytes = static_cast<size_t>(lastColumn - k.x1 + 1) * 4;
}

// When every row of the crop lands at or before where it lies now, the rows
// can move forward inside the same buffer: the old and the new picture never
// need memory side by side.
bool fitsInPlace(const PreviewRenderer& r, const Crop& k) {
  const int64_t iw = r.imageWidth;
  return k.W <= iw && k.cm * k.W + k.cm <= int64_t{k.y1} * iw + k.x1 && k.bytes <= r.imageDataSize;
}

void takeSize(PreviewRenderer& r, const Crop& k) {
  r.imageWidth = static_cast<int32_t>(k.W);
  r.imageHeight = static_cast<int32_t>(k.H);
  r.imageDataSize = static_cast<uint32_t>(k.bytes);
}

// Moves the rows forward, turns the gaps white and gives back the rest of
// the buffer.
void cropInPlace(PreviewRenderer& r, const Crop& k, const std::atomic<bool>* stop) {
  assert(fitsInPlace(r, k));
  const int64_t iw = r.imageWidth;
  uint8_t* p = r.imageData.get();
  size_t whiteFrom = 0;
  const int64_t rowsBetweenLooks = std::max<int64_t>(1, kBytesBetweenLooks / (iw * 4));
  for (int64_t row = k.y1; row < k.y2; ++row) {
    if ((row - k.y1) % rowsBetweenLooks == 0 && stopSet(stop)) return;
    const size_t to = static_cast<size_t>((row - k.y1 + k.cm) * k.W + k.cm) * 4;
    std::memmove(p + to, p + (row * iw + k.x1) * 4, k.rowBytes);
    std::memset(p + whiteFrom, 255, to - whiteFrom);
    whiteFrom = to + k.rowBytes;
  }
  std::memset(p + whiteFrom, 255, k.bytes - whiteFrom);
  if (uint8_t* smaller = static_cast<uint8_t*>(std::realloc(p, k.bytes))) {
    static_cast<void>(r.imageData.release());
    r.imageData.reset(smaller);
  }
  takeSize(r, k);
}

// Copies the rows into a new white buffer; when it cannot be had the picture
// stays as it was and is saved uncropped.
void cropIntoFresh(PreviewRenderer& r, const Crop& k, const std::atomic<bool>* stop) {
  uint8_t* fresh = nullptr;
  // A margin can make the crop larger than the picture: it keeps to the
  // pixel limit too.
  const bool fits = k.W <= INT32_MAX && k.H <= INT32_MAX && k.bytes <= UINT32_MAX;
  const bool overLimit = fits && r.maxPixels != 0 && uint64_t(k.W) * uint64_t(k.H) > r.maxPixels;
  if (fits && !overLimit) {
    fresh = static_cast<uint8_t*>(std::malloc(k.bytes));
  }
  if (!fresh) {
    reportError(formatText("Error: clipBound() malloc imageData failed [imageWidth, "
                           "imageHeight] = [%lld, %lld]",
                           static_cast<long long>(k.W), static_cast<long long>(k.H)) +
                (overLimit ? formatText(", more than maxPixels (%llu pixels)",
                                        static_cast<unsigned long long>(r.maxPixels))
                           : std::string()));
    return;
  }
  std::memset(fresh, 255, k.bytes);
  const int64_t iw = r.imageWidth;
  const uint8_t* src = r.imageData.get();
  const int64_t rowsBetweenLooks = std::max<int64_t>(1, kBytesBetweenLooks / (iw * 4));
  for (int64_t row = k.y1; row < k.y2; ++row) {
    if ((row - k.y1) % rowsBetweenLooks == 0 && stopSet(stop)) {
      std::free(fresh);
      return;
    }
    std::memcpy(fresh + ((row - k.y1 + k.cm) * k.W + k.cm) * 4, src + (row * iw + k.x1) * 4,
                k.rowBytes);
  }
  r.imageData.reset(fresh);
  takeSize(r, k);
}

}  // namespace

void clipBound(PreviewRenderer& r, const std::atomic<bool>* stop) {
  Crop k;
  if (!hasDrawing(r) || !cropRectangle(r, k)) return;
  cropSize(r, k);
  settleDrawing(r);
  if (fitsInPlace(r, k)) {
    cropInPlace(r, k, stop);
  } else {
    cropIntoFresh(r, k, stop);
  }
}
