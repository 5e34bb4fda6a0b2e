#include "point_footprint.h"

#include <algorithm>
#include <cmath>

#include "diagnostics.h"
#include "rasterizer.h"

namespace {

// The footprint of one point in the pixel plane (centre X, Y and half side
// h, its edges) and the pixel range it reaches.
struct Footprint : FootprintEdges {
  double X, Y, h;
  int32_t cx0, cy0, cx1, cy1;
};

// The sharp rule's test for one column (or row) index of the footprint.
inline bool sharpKeeps(double index, double edge0, int32_t last, double t) {
  return std::fabs(index - edge0) >= t && std::fabs(static_cast<double>(last) - index + 1) >= t;
}

// The footprint centred on canvas point (cx, cy): a line spot of side
// spotSize, or a dot of side 1 / dynDensity.
Footprint footprintAt(const DrawSettings& c, double cx, double cy, bool isDot) {
  const double s = isDot ? 1.0 / c.dynDensity : c.spotSize;
  Footprint f;
  f.X = c.density * cx;
  f.Y = c.density * cy;
  f.h = (c.density * s) * 0.5;
  f.x0 = f.X - f.h;
  f.x1 = f.X + f.h;
  f.y0 = f.Y - f.h;
  f.y1 = f.Y + f.h;
  f.cx0 = ceilToInt32(f.x0);
  f.cy0 = ceilToInt32(f.y0);
  f.cx1 = ceilToInt32(f.x1);
  f.cy1 = ceilToInt32(f.y1);
  return f;
}

// One pixel under the coverage rule, with the debug lines when asked for.
void coveragePixel(const DrawTarget& d, const Footprint& f, int m, int64_t i, int64_t j,
                   double gray) {
  const bool debug = d.settings.debug;
  const double x = static_cast<double>(i), y = static_cast<double>(j);
  if (debug) {
    printOut(formatText("x = %f, y = %f, x0 = %f, y0 = %f, x1 = %f, y1 = %f\n", x, y, f.x0, f.y0,
                        f.x1, f.y1));
  }
  Coverage cov = classify(f, x, y);
  bool majority = true;
  double c = 1.0;  // an interior pixel is fully covered
  if (!cov.interior) {
    c = cov.fx * cov.fy;
    majority = isMajority(cov.fx, cov.fy);
    if (debug) {
      printOut(formatText("%s x = %f, y = %f, x0 = %f, y0 = %f, x1 = %f, y1 = %f, coverArea %f\n",
                          cov.label, x, y, f.x0, f.y0, f.x1, f.y1, c));
    }
  }
  const int32_t px = static_cast<int32_t>(i), py = static_cast<int32_t>(j);
  if (m != 0 && majority) {
    drawPixel(d, px, py, gray);
    if (debug) printOut(formatText("draw point %d %d %f\n", px, py, gray));
  } else {
    darkenPixel(d, px, py, gray, c);
    if (debug) {
      const double g = limitGray(gray);
      printOut(formatText("draw point delta %d %d %f %f %f\n", px, py, (255 - g) * c, 255 - g, c));
    }
  }
}

// Every pixel of the range, in column order, through the checked writers: the
// path that prints the debug lines and the out-of-picture warnings.
void visitAllPixels(const DrawTarget& d, const Footprint& f, int m, double gray) {
  const double t = d.settings.drawPointSharpThreshold;
  for (int64_t i = f.cx0; i <= f.cx1; ++i) {
    for (int64_t j = f.cy0; j <= f.cy1; ++j) {
      if (m == 2) {
        if (sharpKeeps(static_cast<double>(i), f.x0, f.cx1, t) &&
            sharpKeeps(static_cast<double>(j), f.y0, f.cy1, t)) {
          drawPixel(d, static_cast<int32_t>(i), static_cast<int32_t>(j), gray);
        }
      } else {
        coveragePixel(d, f, m, i, j, gray);
      }
    }
  }
}

// The pixels of the footprint's range that lie inside the picture.
struct PictureRange {
  int64_t i0, i1, j0, j1;
  bool empty() const { return i0 > i1 || j0 > j1; }
};

PictureRange pictureRange(const DrawTarget& d, const Footprint& f) {
  return {std::max<int64_t>(f.cx0, 0), std::min<int64_t>(f.cx1, int64_t{d.picture.width} - 1),
          std::max<int64_t>(f.cy0, 0), std::min<int64_t>(f.cy1, int64_t{d.picture.height} - 1)};
}

// The sharp rule over the range: the columns (and rows) it keeps form one
// run, since the distance from the first edge only grows and the count to the
// last one only falls. As for the sharp painter, within a segment only what
// the last block did not cover is painted.
void paintSharpRun(const DrawTarget& d, const Footprint& f, const PictureRange& in, double g,
                   WholeCover* whole) {
  const double t = d.settings.drawPointSharpThreshold;
  int64_t iFirst = in.i0, iLast = in.i1, jFirst = in.j0, jLast = in.j1;
  while (iFirst <= iLast && !sharpKeeps(double(iFirst), f.x0, f.cx1, t)) ++iFirst;
  while (iLast >= iFirst && !sharpKeeps(double(iLast), f.x0, f.cx1, t)) --iLast;
  while (jFirst <= jLast && !sharpKeeps(double(jFirst), f.y0, f.cy1, t)) ++jFirst;
  while (jLast >= jFirst && !sharpKeeps(double(jLast), f.y0, f.cy1, t)) --jLast;
  if (iFirst > iLast || jFirst > jLast) return;
  int64_t none[4] = {0, -1, 0, -1};
  paintBlockOnce(d.picture, grayPixel(storedByte(g)), iFirst, iLast, jFirst, jLast,
                 whole ? whole->sharp : none);
}

// A footprint that reaches a pixel beyond every edge makes every pixel of
// the picture an interior one: written with the gray, or darkened by
// 255 - gray. Writing it again changes nothing. Darkenings wait and are
// applied together (by then each footprint has lowered every pixel by at
// least one level, so 255 of them leave all black and more change nothing).
// Returns whether the footprint was such a one and is done with.
bool coverWholePicture(const DrawTarget& d, const Footprint& f, const PictureRange& in, int m,
                       double g, WholeCover& whole) {
  const bool all = f.x0 < -1 && f.y0 < -1 && f.x1 > double(d.picture.width) - 1 &&
                   f.y1 > double(d.picture.height) - 1;
  if (!all) {
    whole.filled = false;
    applyWholeDarkening(d.picture, whole);
    return false;
  }
  if (m == 0) {
    whole.gray = g;
    if (g < 255 && whole.darkened < 255) ++whole.darkened;
    return true;
  }
  if (whole.filled) return true;
  whole.filled = true;
  const uint8_t v = storedByte(g);
  for (int64_t j = in.j0; j <= in.j1; ++j) {
    for (int64_t i = in.i0; i <= in.i1; ++i) {
      if (uint8_t* p = pixelAt(d.picture, i, j)) writeGray(p, v);
    }
  }
  return true;
}

// The coverage rule on every pixel of the range, in column order.
void coverPixels(const PictureView picture, const Footprint& f, const PictureRange& in, int m,
                 double g) {
  for (int64_t i = in.i0; i <= in.i1; ++i) {
    for (int64_t j = in.j0; j <= in.j1; ++j) {
      uint8_t* p = pixelAt(picture, i, j);
      if (!p) continue;
      const Coverage cov = classify(f, static_cast<double>(i), static_cast<double>(j));
      writeGray(p, coveredLevel(p[0], cov, m, g));
    }
  }
}

// The same result as visitAllPixels for the pixels inside the picture only,
// with nothing printed: a footprint far larger than the picture costs no
// more than the picture.
void visitPicturePixels(const DrawTarget& d, const Footprint& f, int m, double gray,
                        WholeCover* whole) {
  const PictureRange in = pictureRange(d, f);
  if (in.empty()) return;
  const double g = limitGray(gray);
  if (m == 2) {
    paintSharpRun(d, f, in, g, whole);
  } else if (!whole || !coverWholePicture(d, f, in, m, g, *whole)) {
    coverPixels(d.picture, f, in, m, g);
  }
}

}  // namespace

// The level each of the 256 levels ends at after the pending darkenings,
// then one pass over the pixels.
void applyPendingDarkening(const PictureView& picture, WholeCover& whole) {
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
  for (int64_t j = 0; j < picture.height; ++j) {
    for (int64_t i = 0; i < picture.width; ++i) {
      if (uint8_t* p = pixelAt(picture, i, j)) writeGray(p, after[p[0]]);
    }
  }
}

void layFootprint(const DrawTarget& d, double cx, double cy, double gray, bool isDot,
                  WholeCover* whole) {
  const DrawSettings& c = d.settings;
  const int m = pixelRule(c);
  const Footprint f = footprintAt(c, cx, cy, isDot);
  if (c.debug) {
    printOut(formatText("ceil_x0 = %d, ceil_y0 = %d, ceil_x1 = %d, ceil_y1 = %d, gray = %f\n",
                        f.cx0, f.cy0, f.cx1, f.cy1, gray));
  }
  if (SharpPainter::applies(c, m, f.h)) {
    SharpPainter(d, f.h, gray).paint(f.X, f.Y);
    return;
  }
  // A footprint with an edge that is not a number covers no pixel.
  if (std::isnan(f.x0) || std::isnan(f.x1) || std::isnan(f.y0) || std::isnan(f.y1)) return;
  if (c.debug || !c.silent) {
    visitAllPixels(d, f, m, gray);
  } else {
    visitPicturePixels(d, f, m, gray, whole);
  }
}

void drawPoint(const DrawTarget& d, double cx, double cy, double gray, bool isDot) {
  layFootprint(d, cx, cy, gray, isDot, nullptr);
}
