// The square footprint of one point and its pixel rules: the sharp painter
// (the sharp rule's fast form, which the segment walks use too), the coverage
// rule, and the shortcut for footprints that cover the whole picture. Part of
// the rasteriser; callers outside it include rasterizer.h.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>

#include "draw_settings.h"
#include "pixel_store.h"
#include "round_up.h"

// The pixel rule of the settings: drawPointMode, with 100 taken as the sharp
// rule 2 in the bitmap modes 1 and 100.
inline int pixelRule(const DrawSettings& c) {
  int m = c.drawPointMode;
  if (m == 100 && (c.bitmapMode == 100 || c.bitmapMode == 1)) m = 2;
  return m;
}

// The square of a footprint in the pixel plane: x0 to x1 across, y0 to y1 down.
struct FootprintEdges {
  double x0, x1, y0, y1;
};

// Pixel classification of the coverage rule: the covered fractions across and
// down, or none for an interior pixel.
struct Coverage {
  bool interior;
  double fx, fy;
  const char* label;  // the debug line's label; null for an interior pixel
};

// The class of pixel (x, y) of the footprint's range, by the first band that
// holds: the first row (dy0 <= 1), the last row (0 <= dy1 < 1), then the
// middle rows, whose first and last columns count only when partly covered.
inline Coverage classify(const FootprintEdges& f, double x, double y) {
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

// Whether the covered part of a pixel is not smaller than any of the three
// other parts the footprint's edges cut it into.
inline bool isMajority(double fx, double fy) {
  const double c = fx * fy;
  return !(fx * (1 - fy) > c || (1 - fx) * fy > c || (1 - fx) * (1 - fy) > c);
}

// Whether a pixel of class cov is overwritten under the coverage rule m
// (rather than darkened).
inline bool overwrites(const Coverage& cov, int m) {
  return m != 0 && (cov.interior || isMajority(cov.fx, cov.fy));
}

// The level a pixel of level v has after one footprint of the coverage rule m
// with the limited gray g: overwritten, or darkened by its covered share (an
// interior pixel counts as fully covered).
inline uint8_t coveredLevel(uint8_t v, const Coverage& cov, int m, double g) {
  if (overwrites(cov, m)) return storedByte(g);
  return darkenedLevel(v, g, cov.interior ? 1.0 : cov.fx * cov.fy);
}

// The sharp rule for the usual case, a threshold of at most one pixel and a
// footprint of non-negative side with nothing to print: only the first column
// (and row) of the range can fail the test, so the kept pixels are one block
// found without a loop. Gives the same pixels as the general walk.
struct SharpPainter {
  const PictureView picture;  // a copy: its fields stay in registers between writes
  double h, t;
  uint32_t pixel;
  int64_t lastColumn, lastRow, stride;
  double insideX0, insideX1, insideY0, insideY1;  // centres whose footprint is inside
  mutable int64_t lastBlock[4] = {0, -1, 0, -1};  // the last block painted: none yet

  // Whether the painter draws footprints of half side h under rule m.
  static bool applies(const DrawSettings& c, int m, double h) {
    return m == 2 && c.silent && !c.debug && c.drawPointSharpThreshold <= 1 && h >= 0;
  }

  SharpPainter(const DrawTarget& d, double half, double gray)
      : picture(d.picture),
        h(half),
        t(d.settings.drawPointSharpThreshold),
        pixel(grayPixel(storedByte(limitGray(gray)))),
        lastColumn(int64_t{d.picture.width} - 1),
        lastRow(int64_t{d.picture.height} - 1),
        stride(int64_t{d.picture.width} * 4),
        insideX0(1 + half),
        insideX1(double(lastColumn) - 1 - half),
        insideY0(1 + half),
        insideY1(double(lastRow) - 1 - half) {
    assert(h >= 0 && t <= 1);
  }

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
  // edges by a pixel (see inside): no clamping, and a rounding up that needs
  // no range checks.
  inline void paintInside(double X, double Y) const {
    int64_t i0, i1, j0, j1;
    keptInside(X, i0, i1);
    keptInside(Y, j0, j1);
    if (i0 == i1 && j0 == j1) {
      writePixel(picture.data + j0 * stride + i0 * 4, pixel);
    } else {
      fill(i0, i1, j0, j1);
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
      writePixel(picture.data + j0 * stride + i0 * 4, pixel);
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

  // The kept block, over what the last one did not cover. The last block
  // goes out through a copy: handing out the painter's own address would
  // have its fields read back from memory after every pixel written.
  inline void fill(int64_t i0, int64_t i1, int64_t j0, int64_t j1) const {
    int64_t block[4] = {lastBlock[0], lastBlock[1], lastBlock[2], lastBlock[3]};
    paintBlockOnce(picture, pixel, i0, i1, j0, j1, block);
    std::memcpy(lastBlock, block, sizeof block);
  }

  // Whether the footprint at (X, Y) lies inside the picture by about a pixel
  // (the rounding of the limits is far within that pixel).
  bool inside(double X, double Y) const {
    return X >= insideX0 && X <= insideX1 && Y >= insideY0 && Y <= insideY1;
  }
};

// What the footprints of one segment have done to the whole picture, so that
// a footprint that covers it all is not laid again where it changes nothing.
struct WholeCover {
  bool filled = false;                // the last footprint wrote the segment's gray to every pixel
  int darkened = 0;                   // darkenings of every pixel by 255 - gray, not yet applied
  double gray = 0;                    // the segment's gray, limited
  int64_t sharp[4] = {0, -1, 0, -1};  // columns and rows of the last sharp block
};

// Applies the pending darkenings of the whole picture at once.
void applyPendingDarkening(const PictureView& picture, WholeCover& whole);

// The same, where there may be none pending (nearly always: a call per
// segment and per footprint costs only the test).
inline void applyWholeDarkening(const PictureView& picture, WholeCover& whole) {
  if (whole.darkened != 0) applyPendingDarkening(picture, whole);
}

// Lays one footprint centred on canvas point (cx, cy), as drawPoint does; the
// footprints of one segment share whole (null for a footprint on its own).
void layFootprint(const DrawTarget& d, double cx, double cy, double gray, bool isDot,
                  WholeCover* whole);
