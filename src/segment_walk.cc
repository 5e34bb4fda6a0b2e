// drawLine: a burned segment as a walk of footprints a third of a pixel
// apart plus one at its end. Segments inside the picture under the sharp rule
// take the painter's fast paths (a row or column as one run of pixels); far
// segments are walked only over the steps that can reach the picture.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <vector>

#include "coverage_sweep.h"
#include "diagnostics.h"
#include "exact_steps.h"
#include "pixel_store.h"
#include "point_footprint.h"
#include "rasterizer.h"
#include "round_up.h"

namespace {

// One step of a walk: the next footprint lies one addition of the step on
// from this one, on each axis. Every walk advances through here, so all of
// them put a footprint on the same bits (exact_steps gives the same position
// after many steps at once).
__attribute__((always_inline)) inline void advance(double& p, double& q, double sx, double sy) {
  p = p + sx;
  q = q + sy;
}

// The walk of a segment's footprints: footprint k lies at canvas point
// (p, q), reached from the start by k steps, while n > k; lay(p, q) is
// called for each footprint in turn.
template <typename Lay>
__attribute__((always_inline)) inline void walkSteps(double n, double p, double q, double sx,
                                                     double sy, Lay&& lay) {
  for (double k = 0; n > k; k = k + 1, advance(p, q, sx, sy)) lay(p, q);
}

// The next count footprints of a walk, from the one at (p, q) on.
template <typename Lay>
__attribute__((always_inline)) inline void walkCount(uint64_t count, double p, double q, double sx,
                                                     double sy, Lay&& lay) {
  for (; count > 0; --count, advance(p, q, sx, sy)) lay(p, q);
}

// A segment shifted onto the canvas: its ends, its extent, the number n of
// steps of a third of a pixel (not a whole number) and the step.
struct CanvasSegment {
  double sx0, sy0, sx1, sy1;
  double dx, dy, n, sx, sy;
};

__attribute__((always_inline)) inline CanvasSegment canvasSegment(const DrawSettings& c, double x0,
                                                                  double y0, double x1, double y1) {
  CanvasSegment s;
  s.sx0 = (x0 - c.offsetX) + c.margin;
  s.sy0 = (y0 - c.offsetY) + c.margin;
  s.sx1 = (x1 - c.offsetX) + c.margin;
  s.sy1 = (y1 - c.offsetY) + c.margin;
  s.dx = s.sx1 - s.sx0;
  s.dy = s.sy1 - s.sy0;
  double length;
  if (s.dx == 0) {
    length = std::fabs(s.dy);
  } else if (s.dy == 0) {
    length = std::fabs(s.dx);
  } else {
    length = std::sqrt(s.dy * s.dy + s.dx * s.dx);
  }
  s.n = length * (c.density * 3.0);
  s.sx = s.sy = 0;  // taken when a walk needs them (withStep)
  return s;
}

// The segment with its step: a division each, left out where a row or column
// is painted as one run without a walk.
inline CanvasSegment withStep(CanvasSegment s) {
  s.sx = s.dx / s.n;
  s.sy = s.dy / s.n;
  return s;
}

// The walk of a segment along one pixel row j, inside the picture, with every
// value it needs in locals: a pixel write through a byte pointer could alias
// any field, and the loop must not read them back after each write.
void walkAlongRow(const SharpPainter& painter, const double density, const double start,
                  const double step, const double n, const int64_t j) {
  assert(j >= 0 && j <= painter.lastRow);
  const double h = painter.h, t = painter.t;
  const uint32_t pixel = painter.pixel;
  uint8_t* const row = painter.picture.data + j * painter.stride;
  walkSteps(n, start, 0.0, step, 0.0, [=](double p, double) {
    const double X = density * p;
    const double e0 = X - h, e1 = X + h;
    const int64_t c0 = ceilSmall(e0);
    const int64_t i0 = c0 + (double(c0) - e0 < t);
    const int64_t i1 = ceilSmall(e1);
    for (int64_t i = i0; i <= i1; ++i) writePixel(row + i * 4, pixel);
  });
}

// The position of the last footprint of a walk from start by steps while
// n > k, accumulated as the walk does, so that it is the same to the bit.
inline double lastStep(double start, double step, double n) {
  double last = start;
  walkSteps(n, start, 0.0, step, 0.0, [&](double p, double) { last = p; });
  return last;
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
inline double lastStepSlack(double n, double span) { return (n + 1) * (span + 1) * 0x1p-47; }

// Paints the block of columns i0..i1, rows j0..j1, inside the picture. A run
// of up to four pixels is written without a loop: its last pixel stands in
// for the ones it lacks (a pixel written twice stays the same).
void paintRun(const PictureView& picture, uint32_t pixel, int64_t i0, int64_t i1, int64_t j0,
              int64_t j1) {
  const int64_t stride = int64_t{picture.width} * 4;
  int64_t step, count;
  if (j0 == j1 && i0 <= i1 && i1 - i0 < 4) {
    step = 4;
    count = i1 - i0;
  } else if (i0 == i1 && j0 <= j1 && j1 - j0 < 4) {
    step = stride;
    count = j1 - j0;
  } else {
    paintBlock(picture, pixel, i0, i1, j0, j1);
    return;
  }
  uint8_t* const p = picture.data + j0 * stride + i0 * 4;
  writePixel(p, pixel);
  writePixel(p + std::min<int64_t>(1, count) * step, pixel);
  writePixel(p + std::min<int64_t>(2, count) * step, pixel);
  writePixel(p + count * step, pixel);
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
bool paintAxisWalk(const DrawTarget& d, double h, double gray, const CanvasSegment& s) {
  const DrawSettings& c = d.settings;
  const double t = c.drawPointSharpThreshold;
  if (!(1 + 2 * h - std::max(t, 0.0) >= 1.0 / 3.0 + 1e-3)) return false;
  const double X0 = c.density * s.sx0, Y0 = c.density * s.sy0;
  const double X1 = c.density * s.sx1, Y1 = c.density * s.sy1;
  const double lastColumn = double(d.picture.width) - 1, lastRow = double(d.picture.height) - 1;
  const double lo = 1 + h;
  if (!(std::min(X0, X1) >= lo && std::max(X0, X1) <= lastColumn - 1 - h &&
        std::min(Y0, Y1) >= lo && std::max(Y0, Y1) <= lastRow - 1 - h)) {
    return false;
  }
  const bool row = s.sy0 == s.sy1;
  const double a = row ? X0 : Y0, e = row ? X1 : Y1, across = row ? Y0 : X0;
  const double low = std::min(a, e), high = std::max(a, e);
  const double e0 = low - h, c0 = ceilPositive(e0), d0 = c0 - e0;
  const double e1 = high + h, c1 = ceilPositive(e1);
  double first = c0 + (d0 < t ? 1.0 : 0.0), last = c1;
  // The last footprint of the walk moves the run only when it lies beyond the
  // end by up to the slack and that crosses a pixel edge, or the threshold,
  // of the end footprint: of its last pixel when the walk runs forward, of its
  // first when it runs back. Either is looked into on a close call.
  const double slack = 2 * lastStepSlack(s.n, high);
  if (!(slack < 0.5) || !(c1 - e1 > slack) || !(d0 < 1 - slack) || !(std::fabs(d0 - t) > slack)) {
    const double b =
        c.density * lastStep(row ? s.sx0 : s.sy0, (row ? s.sx1 - s.sx0 : s.sy1 - s.sy0) / s.n, s.n);
    first = keptFirst(std::min(low, b) - h, t);
    last = keptLast(std::max(high, b) + h);
  }
  const double first2 = keptFirst(across - h, t), last2 = keptLast(across + h);
  const int64_t i0 = int64_t(row ? first : first2), i1 = int64_t(row ? last : last2);
  const int64_t j0 = int64_t(row ? first2 : first), j1 = int64_t(row ? last2 : last);
  paintRun(d.picture, grayPixel(storedByte(limitGray(gray))), i0, i1, j0, j1);
  return true;
}

// The usual segment: sharp footprints, both ends inside the picture, so all
// footprints are (the segment is straight and the picture convex). Returns
// false, painting nothing, when an end is not inside. Rows and columns that
// paintAxisWalk takes do not come here.
bool walkSharpInside(const DrawTarget& d, const CanvasSegment& s, double h, double gray) {
  const double density = d.settings.density;
  const SharpPainter painter(d, h, gray);
  const double X1 = density * s.sx1, Y1 = density * s.sy1;
  if (!painter.inside(density * s.sx0, density * s.sy0) || !painter.inside(X1, Y1)) {
    return false;
  }
  if (s.sy == 0) {
    int64_t j0, j1;
    painter.keptInside(density * s.sy0, j0, j1);
    if (j0 == j1) {
      walkAlongRow(painter, density, s.sx0, s.sx, s.n, j0);
    } else {
      walkSteps(s.n, s.sx0, s.sy0, s.sx, s.sy,
                [&](double p, double) { painter.paintColumnsInside(density * p, j0, j1); });
    }
    // The end lies on the same row (sy1 equals sy0 when dy is 0).
    painter.paintColumnsInside(X1, j0, j1);
    return true;
  }
  if (s.sx == 0) {
    int64_t i0, i1;
    painter.keptInside(density * s.sx0, i0, i1);
    walkSteps(s.n, s.sx0, s.sy0, s.sx, s.sy,
              [&](double, double q) { painter.paintRowsInside(density * q, i0, i1); });
  } else {
    walkSteps(s.n, s.sx0, s.sy0, s.sx, s.sy,
              [&](double p, double q) { painter.paintInside(density * p, density * q); });
  }
  painter.paintInside(X1, Y1);
  return true;
}

// Whether the footprints of a walk go to the coverage sweep: a coverage rule
// with nothing to print, and footprints wide enough for it to pay.
bool sweeps(const DrawSettings& c, const CanvasSegment& s, int m, double h) {
  const bool slanted = s.dx != 0 && s.dy != 0;
  return m != 2 && c.silent && !c.debug &&
         h >= (slanted && m != 0 ? kSweptHalfSideSlanted : kSweptHalfSide);
}

// The most footprints a swept walk keeps; a walk of more (only one that
// cannot be drawn anyway) is laid footprint by footprint.
constexpr double kMostSwept = 0x1p26;

// Centres of the walk being swept, kept from walk to walk.
thread_local std::vector<double> sweptCentres;

// Takes the footprints that walk(lay) lays, in order, and sweeps them under
// the coverage rule m; false, with nothing drawn, where the sweep declines.
template <typename Walk>
bool sweepWalk(const DrawTarget& d, int m, double h, double gray, Walk&& walk) {
  const double density = d.settings.density;
  std::vector<double>& centres = sweptCentres;
  centres.clear();
  walk([&](double p, double q) {
    centres.push_back(density * p);
    centres.push_back(density * q);
  });
  const bool done = sweepCoverage(d.picture, centres.data(), centres.size() / 2, h, m, gray);
  if (centres.capacity() > (size_t{1} << 21)) std::vector<double>().swap(centres);
  return done;
}

// Every footprint of a segment that stays within the wide box around the
// picture, by accumulated steps. (This walk and the far one are kept out of
// line: inlined, they would crowd the inside walks out of the registers.)
__attribute__((noinline)) void walkNear(const DrawTarget& d, const CanvasSegment& s, int m,
                                        double h, double gray, WholeCover& whole) {
  const double density = d.settings.density;
  if (SharpPainter::applies(d.settings, m, h)) {
    const SharpPainter painter(d, h, gray);
    walkSteps(s.n, s.sx0, s.sy0, s.sx, s.sy,
              [&](double p, double q) { painter.paint(density * p, density * q); });
  } else if (!(sweeps(d.settings, s, m, h) && s.n <= kMostSwept &&
               sweepWalk(d, m, h, gray,
                         [&](auto&& lay) { walkSteps(s.n, s.sx0, s.sy0, s.sx, s.sy, lay); }))) {
    walkSteps(s.n, s.sx0, s.sy0, s.sx, s.sy,
              [&](double p, double q) { layFootprint(d, p, q, gray, false, &whole); });
  }
}

// A segment with an end beyond the wide box: only the steps whose footprint
// can reach the picture are walked, each at the very position the
// accumulated walk gives it. A footprint reaches it only with its centre
// within its half side and two pixels of the picture (a hair more for sides
// so large that the rounding of its edges counts in pixels). The walk lays
// footprints while n > k; beyond 2^53 adding 1 no longer moves k and it would
// never end.
__attribute__((noinline)) void walkFar(const DrawTarget& d, const CanvasSegment& s, int m, double h,
                                       double gray, double half, double box, WholeCover& whole) {
  const DrawSettings& c = d.settings;
  const double W = d.picture.width, H = d.picture.height;
  const double n = s.n, sx0 = s.sx0, sy0 = s.sy0, sx = s.sx, sy = s.sy;
  const double band = half + 2.0 + std::fabs(half) * 0x1p-40;
  const uint64_t last = n > 0x1p53 ? UINT64_MAX : static_cast<uint64_t>(std::ceil(n)) - 1;
  StepRange steps = stepsWithin(sx0, sx, -band / c.density, (W + band) / c.density, 0, last);
  if (!steps.empty()) {
    steps =
        stepsWithin(sy0, sy, -band / c.density, (H + band) / c.density, steps.first, steps.last);
  }
  // A walk that does not advance (a step of 0 from an infinite count) lays
  // the same footprint again and again; a bounded number of them is the
  // most that a step of a third of a pixel could lay across the box.
  const double most = 3.0 * (2.0 * box + W + H) + 4.0;
  uint64_t count = 0;
  if (!steps.empty() && most >= 1) {
    count = std::min<uint64_t>(steps.last - steps.first, static_cast<uint64_t>(most) - 1) + 1;
  }
  const double p = positionAfterSteps(sx0, sx, steps.first);
  const double q = positionAfterSteps(sy0, sy, steps.first);
  if (SharpPainter::applies(d.settings, m, h)) {
    const SharpPainter painter(d, h, gray);
    walkCount(count, p, q, sx, sy,
              [&](double x, double y) { painter.paint(c.density * x, c.density * y); });
  } else if (!(sweeps(c, s, m, h) && double(count) <= kMostSwept &&
               sweepWalk(d, m, h, gray,
                         [&](auto&& lay) { walkCount(count, p, q, sx, sy, lay); }))) {
    walkCount(count, p, q, sx, sy,
              [&](double x, double y) { layFootprint(d, x, y, gray, false, &whole); });
  }
}

// The footprints of a segment of n > 0 steps before its end footprint.
// Segments that stay within a box around the picture (its size plus the
// footprint's half side and two pixels, that side taken at most as large as
// the picture) are walked footprint by footprint; longer ones only over the
// steps that can touch the picture, found without taking the others. Both
// lay each footprint where the accumulated steps put it.
void walkFootprints(const DrawTarget& d, const CanvasSegment& s, int m, double h, double gray,
                    WholeCover& whole) {
  const DrawSettings& c = d.settings;
  const double W = d.picture.width, H = d.picture.height;
  const double half = 0.5 * c.density * c.spotSize;
  const double reach = (half < W + H ? half : W + H) + 2.0;  // also for NaN
  const double box = W + H + reach;
  auto inBox = [&](double px, double py) {
    const double X = px * c.density, Y = py * c.density;
    return X >= -box && X <= W + box && Y >= -box && Y <= H + box;
  };
  if (inBox(s.sx0, s.sy0) && inBox(s.sx1, s.sy1)) {
    walkNear(d, s, m, h, gray, whole);
  } else {
    walkFar(d, s, m, h, gray, half, box, whole);
  }
}

// Every footprint of a segment that is not one run of a row or column: the
// walk and the end footprint. Out of line, and from the segment's machine
// coordinates again: the runs, nearly every segment of a raster job, then
// keep theirs in registers and work out no step.
__attribute__((noinline)) void walkSegment(const DrawTarget& d, double x0, double y0, double x1,
                                           double y1, double gray) {
  const DrawSettings& c = d.settings;
  const CanvasSegment s = withStep(canvasSegment(c, x0, y0, x1, y1));
  const int m = pixelRule(c);
  const double h = (c.density * c.spotSize) * 0.5;
  if (s.n > 0 && SharpPainter::applies(d.settings, m, h) && walkSharpInside(d, s, h, gray)) return;
  WholeCover whole;
  if (s.n > 0) walkFootprints(d, s, m, h, gray, whole);
  layFootprint(d, s.sx1, s.sy1, gray, false, &whole);
  applyWholeDarkening(d.picture, whole);
}

}  // namespace

void drawLine(const DrawTarget& d, double x0, double y0, double x1, double y1, double gray,
              double red) {
  const DrawSettings& c = d.settings;
  if (c.debug) {
    printOut(formatText("draw line x0 %f y0 %f x1 %f y1 %f red %f \n", x0, y0, x1, y1, red));
  }
  const CanvasSegment s = canvasSegment(c, x0, y0, x1, y1);
  const double h = (c.density * c.spotSize) * 0.5;
  if (s.n > 0 && (s.dx == 0 || s.dy == 0) && SharpPainter::applies(d.settings, pixelRule(c), h) &&
      paintAxisWalk(d, h, gray, s)) {
    return;
  }
  walkSegment(d, x0, y0, x1, y1, gray);
}
