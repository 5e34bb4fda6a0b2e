#include "rasterizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "diagnostics.h"
#include "exact_steps.h"

namespace {

// A gray level limited to 0..255; NaN counts as 0.
inline double limitGray(double gray) {
  if (!(gray > 0)) return 0.0;
  return gray > 255.0 ? 255.0 : gray;
}

inline uint8_t storedByte(double level) { return static_cast<uint8_t>(level); }

inline uint8_t* pixelAt(PreviewRenderer& r, int64_t x, int64_t y) {
  int64_t i = (y * r.imageWidth + x) * 4;
  if (i < 0 || static_cast<uint64_t>(i) >= r.imageDataSize) return nullptr;
  return r.imageData.get() + i;
}

// The four bytes R, G, B, A of an opaque gray pixel, as one word in memory order.
inline uint32_t grayPixel(uint8_t v) {
  const uint8_t rgba[4] = {v, v, v, 255};
  uint32_t word;
  std::memcpy(&word, rgba, 4);
  return word;
}

inline void writePixel(uint8_t* p, uint32_t word) { std::memcpy(p, &word, 4); }

inline void writeGray(uint8_t* p, uint8_t v) { writePixel(p, grayPixel(v)); }

inline void darkenBytes(uint8_t* p, double g, double coverage) {
  double v = static_cast<double>(p[0]) - (255.0 - g) * coverage;
  if (v < 0) v = 0;
  writeGray(p, storedByte(v));
}

// The footprint of one point in the pixel plane and the pixel range it reaches.
struct Footprint {
  double x0, x1, y0, y1;
  int32_t cx0, cy0, cx1, cy1;
};

// Pixel classification of the coverage rule: the covered fractions across and
// down, or none for an interior pixel.
struct Coverage {
  bool interior;
  double fx, fy;
  const char* label;
};

Coverage classify(const Footprint& f, double x, double y) {
  const double dx0 = x - f.x0, dx1 = x - f.x1, dy0 = y - f.y0, dy1 = y - f.y1;
  if (dy0 <= 1) {
    if (dx0 >= 1 && x < f.x1) return {false, 1.0, dy0, "x - x0 >= 1 && x < x1"};
    if (dx0 < 1 && x < f.x1) return {false, dx0, dy0, "x - x0 < 1 && x < x1"};
    if (x >= f.x1) return {false, 1.0 - dx1, dy0, "x >= x1"};
  } else if (dy0 > 1 && dy1 >= 0 && dy1 < 1) {
    const char* label = "y - y1 > 0 && y - y1 < 1";
    if (dx0 >= 1 && x < f.x1) return {false, 1.0, 1.0 - dy1, label};
    if (dx0 < 1 && x < f.x1) return {false, dx0, 1.0 - dy1, label};
    if (x >= f.x1) return {false, 1.0 - dx1, 1.0 - dy1, label};
  } else if (dy0 > 1) {
    if (dx0 > 0 && dx0 < 1) return {false, dx0, 1.0, "x - x0 < 1 && x - x0 > 0"};
    if (dx1 > 0 && dx1 < 1) return {false, 1.0 - dx1, 1.0, "x - x1 > 0 && x - x1 < 1"};
  }
  return {true, 0.0, 0.0, nullptr};
}

bool isMajority(double fx, double fy) {
  const double c = fx * fy;
  return !(fx * (1 - fy) > c || (1 - fx) * fy > c || (1 - fx) * (1 - fy) > c);
}

// The sharp rule's test for one column (or row) index of the footprint.
inline bool sharpKeeps(double index, double edge0, int32_t last, double t) {
  return std::fabs(index - edge0) >= t && std::fabs(static_cast<double>(last) - index + 1) >= t;
}

// Writes one pixel word over columns i0..i1 of rows j0..j1 (nothing when empty).
void paintBlock(PreviewRenderer& r, uint32_t pixel, int64_t i0, int64_t i1, int64_t j0,
                int64_t j1) {
  if (i0 > i1 || j0 > j1) return;
  const int64_t stride = int64_t{r.imageWidth} * 4;
  uint8_t* row = r.imageData.get() + j0 * stride;
  for (int64_t j = j0; j <= j1; ++j, row += stride) {
    for (int64_t i = i0; i <= i1; ++i) writePixel(row + i * 4, pixel);
  }
}

// Footprints of one segment all have the same gray, so the part of a block
// that the segment's last block (last: i0, i1, j0, j1) already covered needs
// no second coat: only the rest is painted, and the block becomes the last
// one. A footprint far larger than the picture then costs the picture once per
// segment, not once per footprint.
void paintBlockOnce(PreviewRenderer& r, uint32_t pixel, int64_t i0, int64_t i1, int64_t j0,
                    int64_t j1, int64_t last[4]) {
  const int64_t oi0 = std::max(i0, last[0]), oi1 = std::min(i1, last[1]);
  const int64_t oj0 = std::max(j0, last[2]), oj1 = std::min(j1, last[3]);
  if (oi0 > oi1 || oj0 > oj1) {
    paintBlock(r, pixel, i0, i1, j0, j1);
  } else {
    paintBlock(r, pixel, i0, i1, j0, oj0 - 1);
    paintBlock(r, pixel, i0, i1, oj1 + 1, j1);
    paintBlock(r, pixel, i0, oi0 - 1, oj0, oj1);
    paintBlock(r, pixel, oi1 + 1, i1, oj0, oj1);
  }
  last[0] = i0;
  last[1] = i1;
  last[2] = j0;
  last[3] = j1;
}

// The sharp rule for the usual case, a threshold of at most one pixel and a
// footprint of non-negative side with nothing to print: only the first column
// (and row) of the range can fail the test, so the kept pixels are one block
// found without a loop. Gives the same pixels as the general walk.
struct SharpPainter {
  PreviewRenderer& r;
  double h, t;
  uint32_t pixel;
  int64_t lastColumn, lastRow, stride;
  double insideX0, insideX1, insideY0, insideY1;  // centres whose footprint is inside
  mutable int64_t lastBlock[4] = {0, -1, 0, -1};  // the last block painted: none yet

  static bool applies(const PreviewRenderer& r, int m, double h) {
    const RenderConfig& c = r.config;
    return m == 2 && c.silent && !c.debug && c.drawPointSharpThreshold <= 1 && h >= 0;
  }

  SharpPainter(PreviewRenderer& renderer, double half, double gray)
      : r(renderer),
        h(half),
        t(renderer.config.drawPointSharpThreshold),
        pixel(grayPixel(storedByte(limitGray(gray)))),
        lastColumn(int64_t{renderer.imageWidth} - 1),
        lastRow(int64_t{renderer.imageHeight} - 1),
        stride(int64_t{renderer.imageWidth} * 4),
        insideX0(1 + half),
        insideX1(double(lastColumn) - 1 - half),
        insideY0(1 + half),
        insideY1(double(lastRow) - 1 - half) {}

  // Paints the footprint centred on pixel-plane point (X, Y).
  inline void paint(double X, double Y) const {
    const double x0 = X - h, x1 = X + h, y0 = Y - h, y1 = Y + h;
    if (!(x0 <= x1) || !(y0 <= y1)) return;  // not a number
    const int32_t cx0 = ceilToInt32(x0), cx1 = ceilToInt32(x1);
    const int32_t cy0 = ceilToInt32(y0), cy1 = ceilToInt32(y1);
    int64_t i0 = int64_t{cx0} + (double(cx0) - x0 >= t ? 0 : 1);
    int64_t j0 = int64_t{cy0} + (double(cy0) - y0 >= t ? 0 : 1);
    int64_t i1 = cx1, j1 = cy1;
    if (i0 < 0) i0 = 0;
    if (j0 < 0) j0 = 0;
    if (i1 > lastColumn) i1 = lastColumn;
    if (j1 > lastRow) j1 = lastRow;
    if (i0 > i1 || j0 > j1) return;
    fill(i0, i1, j0, j1);
  }

  // The same for a footprint known to lie inside the picture, away from its
  // edges by a pixel: no clamping, and a rounding up that needs no range checks.
  inline void paintInside(double X, double Y) const {
    const double x0 = X - h, x1 = X + h, y0 = Y - h, y1 = Y + h;
    const int64_t cx0 = ceilSmall(x0), cx1 = ceilSmall(x1);
    const int64_t cy0 = ceilSmall(y0), cy1 = ceilSmall(y1);
    const int64_t i0 = cx0 + (double(cx0) - x0 < t);
    const int64_t j0 = cy0 + (double(cy0) - y0 < t);
    if (i0 == cx1 && j0 == cy1) {
      writePixel(r.imageData.get() + j0 * stride + i0 * 4, pixel);
    } else {
      fill(i0, cx1, j0, cy1);
    }
  }

  // Kept range of one axis for a footprint centred on c, inside the picture.
  __attribute__((always_inline)) inline void keptInside(double c, int64_t& first,
                                                         int64_t& last) const {
    const double e0 = c - h, e1 = c + h;
    const int64_t c0 = ceilSmall(e0);
    first = c0 + (double(c0) - e0 < t);
    last = ceilSmall(e1);
  }

  // A footprint inside the picture whose rows are already known.
  inline void paintColumnsInside(double X, int64_t j0, int64_t j1) const {
    int64_t i0, i1;
    keptInside(X, i0, i1);
    if (i0 == i1 && j0 == j1) {
      writePixel(r.imageData.get() + j0 * stride + i0 * 4, pixel);
    } else {
      fill(i0, i1, j0, j1);
    }
  }

  // A footprint inside the picture whose columns are already known.
  inline void paintRowsInside(double Y, int64_t i0, int64_t i1) const {
    int64_t j0, j1;
    keptInside(Y, j0, j1);
    fill(i0, i1, j0, j1);
  }

  static inline int64_t ceilSmall(double v) {
    const int64_t i = static_cast<int64_t>(v);
    return i + (static_cast<double>(i) < v);
  }

  inline void fill(int64_t i0, int64_t i1, int64_t j0, int64_t j1) const {
    paintBlockOnce(r, pixel, i0, i1, j0, j1, lastBlock);
  }

  // Whether the footprint at (X, Y) lies inside the picture by about a pixel
  // (the rounding of the limits is far within that pixel).
  bool inside(double X, double Y) const {
    return X >= insideX0 && X <= insideX1 && Y >= insideY0 && Y <= insideY1;
  }
};

// One pixel under the coverage rule, with the debug lines when asked for.
void coveragePixel(PreviewRenderer& r, const Footprint& f, int m, int64_t i, int64_t j,
                   double gray) {
  const bool debug = r.config.debug;
  const double x = static_cast<double>(i), y = static_cast<double>(j);
  if (debug) {
    printOut(formatText("x = %f, y = %f, x0 = %f, y0 = %f, x1 = %f, y1 = %f\n", x, y, f.x0,
                        f.y0, f.x1, f.y1));
  }
  Coverage cov = classify(f, x, y);
  bool majority = true;
  double c = 1.0;  // an interior pixel is fully covered
  if (!cov.interior) {
    c = cov.fx * cov.fy;
    majority = isMajority(cov.fx, cov.fy);
    if (debug) {
      printOut(formatText(
          "%s x = %f, y = %f, x0 = %f, y0 = %f, x1 = %f, y1 = %f, coverArea %f\n", cov.label, x,
          y, f.x0, f.y0, f.x1, f.y1, c));
    }
  }
  const int32_t px = static_cast<int32_t>(i), py = static_cast<int32_t>(j);
  if (m != 0 && majority) {
    drawPixel(r, px, py, gray);
    if (debug) printOut(formatText("draw point %d %d %f\n", px, py, gray));
  } else {
    darkenPixel(r, px, py, gray, c);
    if (debug) {
      const double g = limitGray(gray);
      printOut(formatText("draw point delta %d %d %f %f %f\n", px, py, (255 - g) * c, 255 - g,
                          c));
    }
  }
}

// Every pixel of the range, in column order, through the checked writers: the
// path that prints the debug lines and the out-of-picture warnings.
void visitAllPixels(PreviewRenderer& r, const Footprint& f, int m, double gray) {
  const double t = r.config.drawPointSharpThreshold;
  for (int64_t i = f.cx0; i <= f.cx1; ++i) {
    for (int64_t j = f.cy0; j <= f.cy1; ++j) {
      if (m == 2) {
        if (sharpKeeps(static_cast<double>(i), f.x0, f.cx1, t) &&
            sharpKeeps(static_cast<double>(j), f.y0, f.cy1, t)) {
          drawPixel(r, static_cast<int32_t>(i), static_cast<int32_t>(j), gray);
        }
      } else {
        coveragePixel(r, f, m, i, j, gray);
      }
    }
  }
}

// The same result for the pixels inside the picture only, with nothing printed:
// a footprint far larger than the picture costs no more than the picture.
// What the footprints of one segment have done to the whole picture, so that
// a footprint that covers it all is not laid again where it changes nothing.
struct WholeCover {
  bool filled = false;  // the last footprint wrote the segment's gray to every pixel
  int darkened = 0;     // darkenings of every pixel by 255 - gray, not yet applied
  double gray = 0;      // the segment's gray, limited
  int64_t sharp[4] = {0, -1, 0, -1};  // columns and rows of the last sharp block
};

// Applies the pending darkenings of the whole picture at once: the level each
// of the 256 levels ends at, then one pass over the pixels.
void applyWholeDarkening(PreviewRenderer& r, WholeCover& whole) {
  if (whole.darkened == 0) return;
  uint8_t after[256];
  for (int level = 0; level < 256; ++level) {
    uint8_t b = static_cast<uint8_t>(level);
    for (int k = 0; k < whole.darkened; ++k) {
      double v = static_cast<double>(b) - (255.0 - whole.gray) * 1.0;
      if (v < 0) v = 0;
      b = storedByte(v);
    }
    after[level] = b;
  }
  whole.darkened = 0;
  for (int64_t j = 0; j < r.imageHeight; ++j) {
    for (int64_t i = 0; i < r.imageWidth; ++i) {
      if (uint8_t* p = pixelAt(r, i, j)) writeGray(p, after[p[0]]);
    }
  }
}

void visitPicturePixels(PreviewRenderer& r, const Footprint& f, int m, double gray,
                        WholeCover* whole) {
  const int64_t i0 = std::max<int64_t>(f.cx0, 0);
  const int64_t i1 = std::min<int64_t>(f.cx1, int64_t{r.imageWidth} - 1);
  const int64_t j0 = std::max<int64_t>(f.cy0, 0);
  const int64_t j1 = std::min<int64_t>(f.cy1, int64_t{r.imageHeight} - 1);
  if (i0 > i1 || j0 > j1) return;
  const double g = limitGray(gray);
  if (m == 2) {
    // The columns (and rows) the sharp rule keeps form one run: the distance
    // from the first edge only grows and the count to the last one only falls.
    const double t = r.config.drawPointSharpThreshold;
    int64_t iFirst = i0, iLast = i1, jFirst = j0, jLast = j1;
    while (iFirst <= iLast && !sharpKeeps(double(iFirst), f.x0, f.cx1, t)) ++iFirst;
    while (iLast >= iFirst && !sharpKeeps(double(iLast), f.x0, f.cx1, t)) --iLast;
    while (jFirst <= jLast && !sharpKeeps(double(jFirst), f.y0, f.cy1, t)) ++jFirst;
    while (jLast >= jFirst && !sharpKeeps(double(jLast), f.y0, f.cy1, t)) --jLast;
    if (iFirst > iLast || jFirst > jLast) return;
    // As for the sharp painter: within a segment only what the last block
    // did not cover is painted.
    int64_t none[4] = {0, -1, 0, -1};
    paintBlockOnce(r, grayPixel(storedByte(g)), iFirst, iLast, jFirst, jLast,
                   whole ? whole->sharp : none);
    return;
  }
  if (whole) {
    // A footprint that reaches a pixel beyond every edge makes every pixel of
    // the picture an interior one: written with the gray, or darkened by
    // 255 - gray. Writing it again changes nothing. Darkenings wait and are
    // applied together (by then each footprint has lowered every pixel by at
    // least one level, so 255 of them leave all black and more change nothing).
    const bool all = f.x0 < -1 && f.y0 < -1 && f.x1 > double(r.imageWidth) - 1 &&
                     f.y1 > double(r.imageHeight) - 1;
    if (all && m != 0) {
      if (whole->filled) return;
      whole->filled = true;
      const uint8_t v = storedByte(g);
      for (int64_t j = j0; j <= j1; ++j) {
        for (int64_t i = i0; i <= i1; ++i) {
          if (uint8_t* p = pixelAt(r, i, j)) writeGray(p, v);
        }
      }
      return;
    } else if (all) {
      whole->gray = g;
      if (g < 255 && whole->darkened < 255) ++whole->darkened;
      return;
    } else {
      whole->filled = false;
      applyWholeDarkening(r, *whole);
    }
  }
  for (int64_t i = i0; i <= i1; ++i) {
    for (int64_t j = j0; j <= j1; ++j) {
      uint8_t* p = pixelAt(r, i, j);
      if (!p) continue;
      Coverage cov = classify(f, static_cast<double>(i), static_cast<double>(j));
      if (cov.interior) {
        if (m != 0) {
          writeGray(p, storedByte(g));
        } else {
          darkenBytes(p, g, 1.0);
        }
      } else if (m != 0 && isMajority(cov.fx, cov.fy)) {
        writeGray(p, storedByte(g));
      } else {
        darkenBytes(p, g, cov.fx * cov.fy);
      }
    }
  }
}

}  // namespace

void drawPixel(PreviewRenderer& r, int32_t x, int32_t y, double gray) {
  if (x < 0 || x >= r.imageWidth || y < 0 || y >= r.imageHeight) {
    if (!r.config.silent) {
      reportError(formatText("Warning: drawPixel out of range, image may not be complete. "
                             "[x, y] = [%d, %d] [imageWidth, imageHeight] = [%d, %d]",
                             x, y, r.imageWidth, r.imageHeight));
    }
    return;
  }
  if (uint8_t* p = pixelAt(r, x, y)) writeGray(p, storedByte(limitGray(gray)));
}

void darkenPixel(PreviewRenderer& r, int32_t x, int32_t y, double gray, double coverage) {
  if (x < 0 || x >= r.imageWidth || y < 0 || y >= r.imageHeight) return;
  if (uint8_t* p = pixelAt(r, x, y)) darkenBytes(p, limitGray(gray), coverage);
}

namespace {

void drawPointWith(PreviewRenderer& r, double cx, double cy, double gray, bool isDot,
                   WholeCover* whole) {
  const RenderConfig& c = r.config;
  int m = c.drawPointMode;
  if (m == 100 && (c.bitmapMode == 100 || c.bitmapMode == 1)) m = 2;
  const double s = isDot ? 1.0 / c.dynDensity : c.spotSize;
  const double X = c.density * cx;
  const double Y = c.density * cy;
  const double h = (c.density * s) * 0.5;
  Footprint f;
  f.x0 = X - h;
  f.x1 = X + h;
  f.y0 = Y - h;
  f.y1 = Y + h;
  f.cx0 = ceilToInt32(f.x0);
  f.cy0 = ceilToInt32(f.y0);
  f.cx1 = ceilToInt32(f.x1);
  f.cy1 = ceilToInt32(f.y1);
  if (c.debug) {
    printOut(formatText("ceil_x0 = %d, ceil_y0 = %d, ceil_x1 = %d, ceil_y1 = %d, gray = %f\n",
                        f.cx0, f.cy0, f.cx1, f.cy1, gray));
  }
  if (SharpPainter::applies(r, m, h)) {
    SharpPainter(r, h, gray).paint(X, Y);
    return;
  }
  // A footprint with an edge that is not a number covers no pixel.
  if (std::isnan(f.x0) || std::isnan(f.x1) || std::isnan(f.y0) || std::isnan(f.y1)) return;
  if (c.debug || !c.silent) {
    visitAllPixels(r, f, m, gray);
  } else {
    visitPicturePixels(r, f, m, gray, whole);
  }
}

}  // namespace

void drawPoint(PreviewRenderer& r, double cx, double cy, double gray, bool isDot) {
  drawPointWith(r, cx, cy, gray, isDot, nullptr);
}

namespace {

// The walk of a segment along one pixel row j, inside the picture, with every
// value it needs in locals: a pixel write through a byte pointer could alias
// any field, and the loop must not read them back after each write.
void walkAlongRow(const SharpPainter& painter, const double density, const double start,
                  const double step, const double n, const int64_t j) {
  const double h = painter.h, t = painter.t;
  const uint32_t pixel = painter.pixel;
  uint8_t* const row = painter.r.imageData.get() + j * painter.stride;
  double k = 0, p = start;
  for (; n > k; k = k + 1, p = p + step) {
    const double X = density * p;
    const double e0 = X - h, e1 = X + h;
    const int64_t c0 = SharpPainter::ceilSmall(e0);
    const int64_t i0 = c0 + (double(c0) - e0 < t);
    const int64_t i1 = SharpPainter::ceilSmall(e1);
    for (int64_t i = i0; i <= i1; ++i) writePixel(row + i * 4, pixel);
  }
}

// The position of the last footprint of a walk from start by steps while
// n > k, accumulated as the walk does, so that it is the same to the bit.
inline double lastStep(double start, double step, double n) {
  double p = start;
  for (double k = 1; n > k; k = k + 1) p = p + step;
  return p;
}

// v rounded up to a whole number, for 0 <= v < 2^52, without leaving the
// floating-point unit (a round trip through an integer register is a long
// wait on the way to every pixel address): adding and taking away 2^52
// rounds to the nearest whole number, and 1 is added when that fell short.
inline double ceilPositive(double v) {
  const double nearest = (v + 0x1p52) - 0x1p52;
  return nearest + (nearest < v ? 1.0 : 0.0);
}

// First kept pixel of a sharp footprint whose first edge is at e0, and last
// kept pixel of one whose second edge is at e1, as whole numbers, for edges
// inside the picture: the same pixels as the painter's kept range.
inline double keptFirst(double e0, double t) {
  const double c0 = ceilPositive(e0);
  return c0 + (c0 - e0 < t ? 1.0 : 0.0);
}
inline double keptLast(double e1) { return ceilPositive(e1); }

// How far, in pixels, the last footprint of a walk of n steps may lie beyond
// the end point. It lies a step short of n less a fraction of a step; when n
// is a whisker above a whole number, the rounding of the accumulated steps (a
// few units in the last place of positions of size up to span, per step) can
// carry it over by a hair.
inline double lastStepSlack(double n, double span) {
  return (n + 1) * (span + 1) * 0x1p-47;
}

// A segment along a row (dy 0) or a column (dx 0) under the sharp rule, both
// ends inside the picture: returns false, painting nothing, when it is not
// inside or its footprints could leave gaps.
//
// Across the walk the footprint never moves (the end lies on the same row
// when dy is 0, and a step of 0 leaves the position as it is). Along it, the
// first kept pixel of a footprint lies less than 1 + t past its first edge
// and its last one at or past its second edge, both only moving forward with
// the centre. Centres a third of a pixel apart then pass over no pixel when
// 1 + 2h - t leaves room over that third, far more room than the rounding of
// the positions (a few units in their last place) takes: the walk keeps one
// run, from the first kept pixel of the lowest centre to the last one of the
// highest. Those are the first footprint and the end, unless the walk's last
// footprint lies beyond the end (see lastStepSlack); that is looked into only
// when it could reach another pixel.
bool paintAxisWalk(PreviewRenderer& r, double h, double gray, double n, double sx0, double sy0,
                   double sx1, double sy1) {
  const RenderConfig& c = r.config;
  const double t = c.drawPointSharpThreshold;
  if (!(1 + 2 * h - std::max(t, 0.0) >= 1.0 / 3.0 + 1e-3)) return false;
  const double X0 = c.density * sx0, Y0 = c.density * sy0;
  const double X1 = c.density * sx1, Y1 = c.density * sy1;
  const double lastColumn = double(r.imageWidth) - 1, lastRow = double(r.imageHeight) - 1;
  const double lo = 1 + h;
  if (!(std::min(X0, X1) >= lo && std::max(X0, X1) <= lastColumn - 1 - h &&
        std::min(Y0, Y1) >= lo && std::max(Y0, Y1) <= lastRow - 1 - h)) {
    return false;
  }
  const bool row = sy0 == sy1;
  const double a = row ? X0 : Y0, e = row ? X1 : Y1, across = row ? Y0 : X0;
  const double low = std::min(a, e), high = std::max(a, e);
  const double e0 = low - h, c0 = ceilPositive(e0), d0 = c0 - e0;
  const double e1 = high + h, c1 = ceilPositive(e1);
  double first = c0 + (d0 < t ? 1.0 : 0.0), last = c1;
  // The last footprint of the walk moves the run only when it lies beyond the
  // end by up to the slack and that crosses a pixel edge, or the threshold,
  // of the end footprint: of its last pixel when the walk runs forward, of its
  // first when it runs back. Either is looked into on a close call.
  const double slack = 2 * lastStepSlack(n, high);
  if (!(slack < 0.5) || !(c1 - e1 > slack) || !(d0 < 1 - slack) || !(std::fabs(d0 - t) > slack)) {
    const double b = c.density * lastStep(row ? sx0 : sy0, (row ? sx1 - sx0 : sy1 - sy0) / n, n);
    first = keptFirst(std::min(low, b) - h, t);
    last = keptLast(std::max(high, b) + h);
  }
  const double first2 = keptFirst(across - h, t), last2 = keptLast(across + h);
  const int64_t i0 = int64_t(row ? first : first2), i1 = int64_t(row ? last : last2);
  const int64_t j0 = int64_t(row ? first2 : first), j1 = int64_t(row ? last2 : last);
  const uint32_t pixel = grayPixel(storedByte(limitGray(gray)));
  const int64_t stride = int64_t{r.imageWidth} * 4;
  // A run of up to four pixels is written without a loop: its last pixel
  // stands in for the ones it lacks (a pixel written twice stays the same).
  int64_t step, count;
  if (j0 == j1 && i0 <= i1 && i1 - i0 < 4) {
    step = 4;
    count = i1 - i0;
  } else if (i0 == i1 && j0 <= j1 && j1 - j0 < 4) {
    step = stride;
    count = j1 - j0;
  } else {
    paintBlock(r, pixel, i0, i1, j0, j1);
    return true;
  }
  uint8_t* const p = r.imageData.get() + j0 * stride + i0 * 4;
  writePixel(p, pixel);
  writePixel(p + std::min<int64_t>(1, count) * step, pixel);
  writePixel(p + std::min<int64_t>(2, count) * step, pixel);
  writePixel(p + count * step, pixel);
  return true;
}

}  // namespace

void drawLine(PreviewRenderer& r, double x0, double y0, double x1, double y1, double gray,
              double red) {
  const RenderConfig& c = r.config;
  if (c.debug) {
    printOut(formatText("draw line x0 %f y0 %f x1 %f y1 %f red %f \n", x0, y0, x1, y1, red));
  }
  const double sx0 = (x0 - c.offset.x) + c.margin;
  const double sy0 = (y0 - c.offset.y) + c.margin;
  const double sx1 = (x1 - c.offset.x) + c.margin;
  const double sy1 = (y1 - c.offset.y) + c.margin;
  const double dx = sx1 - sx0;
  const double dy = sy1 - sy0;
  double length;
  if (dx == 0) {
    length = std::fabs(dy);
  } else if (dy == 0) {
    length = std::fabs(dx);
  } else {
    length = std::sqrt(dy * dy + dx * dx);
  }
  const double n = length * (c.density * 3.0);
  int m = c.drawPointMode;
  if (m == 100 && (c.bitmapMode == 100 || c.bitmapMode == 1)) m = 2;
  const double h = (c.density * c.spotSize) * 0.5;

  // The usual segment: sharp footprints, both ends inside the picture, so all
  // footprints are (the segment is straight and the picture convex).
  if (n > 0 && SharpPainter::applies(r, m, h)) {
    if ((dx == 0 || dy == 0) && paintAxisWalk(r, h, gray, n, sx0, sy0, sx1, sy1)) return;
    const SharpPainter painter(r, h, gray);
    const double X0 = c.density * sx0, Y0 = c.density * sy0;
    const double X1 = c.density * sx1, Y1 = c.density * sy1;
    if (painter.inside(X0, Y0) && painter.inside(X1, Y1)) {
      const double sx = dx / n;
      const double sy = dy / n;
      if (sy == 0) {
        int64_t j0, j1;
        painter.keptInside(Y0, j0, j1);
        if (j0 == j1) {
          walkAlongRow(painter, c.density, sx0, sx, n, j0);
        } else {
          double k = 0, p = sx0;
          for (; n > k; k = k + 1, p = p + sx) painter.paintColumnsInside(c.density * p, j0, j1);
        }
        // The end lies on the same row (sy1 equals sy0 when dy is 0).
        painter.paintColumnsInside(X1, j0, j1);
        return;
      } else if (sx == 0) {
        int64_t i0, i1;
        painter.keptInside(X0, i0, i1);
        double k = 0, q = sy0;
        for (; n > k; k = k + 1, q = q + sy) painter.paintRowsInside(c.density * q, i0, i1);
      } else {
        double k = 0, p = sx0, q = sy0;
        for (; n > k; k = k + 1, p = p + sx, q = q + sy) {
          painter.paintInside(c.density * p, c.density * q);
        }
      }
      painter.paintInside(X1, Y1);
      return;
    }
  }
  const double sx = dx / n;
  const double sy = dy / n;
  WholeCover whole;

  if (n > 0) {
    // Segments that stay within a box around the picture (its size plus the
    // footprint's half side and two pixels, that side taken at most as large
    // as the picture) are walked footprint by footprint; longer ones only
    // over the steps that can touch the picture, found without taking the
    // others. Both lay each footprint where the accumulated steps put it.
    const double W = r.imageWidth, H = r.imageHeight;
    const double half = 0.5 * c.density * c.spotSize;
    const double reach = (half < W + H ? half : W + H) + 2.0;  // also for NaN
    const double box = W + H + reach;
    auto inBox = [&](double px, double py) {
      const double X = px * c.density, Y = py * c.density;
      return X >= -box && X <= W + box && Y >= -box && Y <= H + box;
    };
    if (inBox(sx0, sy0) && inBox(sx1, sy1)) {
      double k = 0, p = sx0, q = sy0;
      if (SharpPainter::applies(r, m, h)) {
        const SharpPainter painter(r, h, gray);
        while (n > k) {
          painter.paint(c.density * p, c.density * q);
          k = k + 1;
          p = p + sx;
          q = q + sy;
        }
      } else {
        while (n > k) {
          drawPointWith(r, p, q, gray, false, &whole);
          k = k + 1;
          p = p + sx;
          q = q + sy;
        }
      }
    } else {
      // Only the steps whose footprint can reach the picture are walked, each
      // at the very position the accumulated walk gives it. A footprint
      // reaches it only with its centre within its half side and two pixels
      // of the picture (a hair more for sides so large that the rounding of
      // its edges counts in pixels). The walk lays footprints while n > k;
      // beyond 2^53 adding 1 no longer moves k and it would never end.
      const double band = half + 2.0 + std::fabs(half) * 0x1p-40;
      const uint64_t last = n > 0x1p53 ? UINT64_MAX : static_cast<uint64_t>(std::ceil(n)) - 1;
      StepRange steps = stepsWithin(sx0, sx, -band / c.density, (W + band) / c.density, 0, last);
      if (!steps.empty()) {
        steps = stepsWithin(sy0, sy, -band / c.density, (H + band) / c.density, steps.first,
                            steps.last);
      }
      // A walk that does not advance (a step of 0 from an infinite count) lays
      // the same footprint again and again; a bounded number of them is the
      // most that a step of a third of a pixel could lay across the box.
      const double most = 3.0 * (2.0 * box + W + H) + 4.0;
      uint64_t count = 0;
      if (!steps.empty() && most >= 1) {
        count = std::min<uint64_t>(steps.last - steps.first, static_cast<uint64_t>(most) - 1) + 1;
      }
      double p = positionAfterSteps(sx0, sx, steps.first);
      double q = positionAfterSteps(sy0, sy, steps.first);
      if (SharpPainter::applies(r, m, h)) {
        const SharpPainter painter(r, h, gray);
        for (; count > 0; --count, p = p + sx, q = q + sy) {
          painter.paint(c.density * p, c.density * q);
        }
      } else {
        for (; count > 0; --count, p = p + sx, q = q + sy) {
          drawPointWith(r, p, q, gray, false, &whole);
        }
      }
    }
  }
  drawPointWith(r, sx1, sy1, gray, false, &whole);
  applyWholeDarkening(r, whole);
}

void clipBound(PreviewRenderer& r) {
  const RenderConfig& c = r.config;
  const Bounds& b = r.bounds;
  if (c.fastDetectBounds) {
    if (c.verbose) printOut("clipBound returned because fastDetectBounds is true");
    return;
  }
  if (b.left > b.right || b.top > b.bottom) {
    if (c.verbose) printOut("clipBound returned because bounds is empty");
    return;
  }
  if (!r.imageData) {
    if (c.verbose) printOut("clipBound returned because imageData is NULL");
    return;
  }
  const double L = (b.left - c.offset.x) + c.margin;
  const double R = (b.right - c.offset.x) + c.margin;
  const double T = (b.top - c.offset.y) + c.margin;
  const double B = (b.bottom - c.offset.y) + c.margin;
  int32_t x1 = ceilToInt32((std::fmax(L, 0.0) - 0.8) * c.density);
  int32_t y1 = ceilToInt32((std::fmax(T, 0.0) - 0.8) * c.density);
  int32_t x2 = ceilToInt32((R + 0.8) * c.density);
  int32_t y2 = ceilToInt32((B + 0.8) * c.density);
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, r.imageWidth);
  y2 = std::min(y2, r.imageHeight);
  if (x1 >= x2 || y1 >= y2) {
    reportError(formatText("clipBound: clip error (x1 >= x2 || y1 >= y2)  x1 %d y1 %d x2 %d y2 %d",
                           x1, y1, x2, y2));
    return;
  }
  if (c.verbose) printOut(formatText("clipBound: clip x1 %d y1 %d x2 %d y2 %d\n", x1, y1, x2, y2));

  const int64_t cm = c.clipMargin > 0 ? truncToInt32(c.clipMargin) : 0;
  const int64_t W = int64_t{x2} - x1 + 1 + 2 * cm;
  const int64_t H = int64_t{y2} - y1 + 1 + 2 * cm;
  const uint64_t bytes = static_cast<uint64_t>(W) * static_cast<uint64_t>(H) * 4;
  const int64_t iw = r.imageWidth;
  const int64_t lastColumn = std::min<int64_t>(x2, iw - 1);
  const size_t rowBytes = static_cast<size_t>(lastColumn - x1 + 1) * 4;

  // When every row of the crop lands at or before where it lies now, the rows
  // move forward inside the same buffer and the gaps turn white: the old and
  // the new picture never need memory side by side.
  if (W <= iw && cm * W + cm <= int64_t{y1} * iw + x1 && bytes <= r.imageDataSize) {
    uint8_t* p = r.imageData.get();
    size_t whiteFrom = 0;
    for (int64_t row = y1; row < y2; ++row) {
      const size_t to = static_cast<size_t>((row - y1 + cm) * W + cm) * 4;
      std::memmove(p + to, p + (row * iw + x1) * 4, rowBytes);
      std::memset(p + whiteFrom, 255, to - whiteFrom);
      whiteFrom = to + rowBytes;
    }
    std::memset(p + whiteFrom, 255, bytes - whiteFrom);
    if (uint8_t* smaller = static_cast<uint8_t*>(std::realloc(p, bytes))) {
      static_cast<void>(r.imageData.release());
      r.imageData.reset(smaller);
    }
    r.imageWidth = static_cast<int32_t>(W);
    r.imageHeight = static_cast<int32_t>(H);
    r.imageDataSize = static_cast<uint32_t>(bytes);
    return;
  }

  uint8_t* fresh = nullptr;
  // A margin can make the crop larger than the picture: it keeps to the
  // pixel limit too.
  const bool fits = W <= INT32_MAX && H <= INT32_MAX && bytes <= UINT32_MAX;
  const bool overLimit = fits && r.maxPixels != 0 && uint64_t(W) * uint64_t(H) > r.maxPixels;
  if (fits && !overLimit) {
    fresh = static_cast<uint8_t*>(std::malloc(bytes));
  }
  if (!fresh) {
    // The picture stays as it was and is saved uncropped.
    reportError(formatText("Error: clipBound() malloc imageData failed [imageWidth, "
                           "imageHeight] = [%lld, %lld]",
                           static_cast<long long>(W), static_cast<long long>(H)) +
                (overLimit ? formatText(", more than maxPixels (%llu pixels)",
                                        static_cast<unsigned long long>(r.maxPixels))
                           : std::string()));
    return;
  }
  std::memset(fresh, 255, bytes);
  const uint8_t* src = r.imageData.get();
  for (int64_t row = y1; row < y2; ++row) {
    std::memcpy(fresh + ((row - y1 + cm) * W + cm) * 4, src + (row * iw + x1) * 4, rowBytes);
  }
  r.imageData.reset(fresh);
  r.imageWidth = static_cast<int32_t>(W);
  r.imageHeight = static_cast<int32_t>(H);
  r.imageDataSize = static_cast<uint32_t>(bytes);
}
