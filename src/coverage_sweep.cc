#include "coverage_sweep.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "pixel_store.h"
#include "point_footprint.h"
#include "round_up.h"

// How a pixel is finished in one go.
//
// A footprint treats pixel (i, j) by the class that classify gives it, and
// that class is made of two halves: where column i lies in the footprint's
// columns (from x0 and x1 alone) and where row j lies in its rows (from y0
// and y1 alone). Along a straight walk the centres only move one way on each
// axis, and so do the edges, each computed as the footprint computes it, and
// every test of classify on them (a rounded difference of a fixed number and
// an edge moves one way with the edge). So for each column the footprints
// whose range reaches it are one run of the walk, and so are those for which
// it is an inner column (dx0 >= 1 and dx1 <= 0: a full column in the first
// and last rows, neither a partly covered first nor last one in the middle
// rows); likewise for each row and its inner footprints (dy0 > 1 and dy1 < 0:
// a middle row). For the pixel, the footprints that reach it are one run, and
// those for which both its column and its row are inner a run within it, all
// of which find the pixel interior. Only the others, near the footprints'
// edges, are classified one by one, in walk order.
//
// Along an axis the walk does not move on (a row or a column), every
// footprint has the same edges on it, so all of a column's (or row's)
// footprints give it the same half class: its whole reach counts as inner.
// The run then gives the pixel one class, interior or not: the class of its
// first footprint, repeated.
//
// A repeated class that overwrites leaves the gray, however long the run.
// One that darkens is applied until the level stops moving, except under
// darkening only for interior pixels: each footprint lowers the pixel by
// 255 - gray, truncated at every step, and that many steps are looked up in
// tables of 1, 2, 4, ... 128 steps. Such a step lowers any level above 0 by
// at least one (255 - gray, when above 0, is at least 2^-45, which no level
// up to 255 loses in the rounding), so 255 of them leave every level at 0 and
// more do nothing further.
//
// Under the rules with overwrite, only the footprints after the last one
// that overwrites the pixel count: the search for it runs back from the end.
// And once a pixel is at 0, what follows only darkens it and leaves it there.

namespace {

// A run of consecutive footprints of the walk; empty when first > last.
struct Run {
  int64_t first, last;
  bool empty() const { return first > last; }
};

Run meet(Run a, Run b) { return {std::max(a.first, b.first), std::min(a.last, b.last)}; }

// The footprints 0 .. n - 1 for which holds(k) is true, for a test whose
// answer changes at most once along the walk.
template <typename Test>
Run runWhere(int64_t n, Test holds) {
  const bool atFirst = holds(0);
  if (atFirst == holds(n - 1)) return atFirst ? Run{0, n - 1} : Run{0, -1};
  int64_t same = 0, other = n - 1;  // holds(same) == atFirst != holds(other)
  while (other - same > 1) {
    const int64_t mid = same + (other - same) / 2;
    (holds(mid) == atFirst ? same : other) = mid;
  }
  return atFirst ? Run{0, same} : Run{other, n - 1};
}

// What one column (or row) sees of the walk: the footprints whose range
// reaches it, and those of them that give it one half class throughout.
struct AxisRuns {
  Run reach, steady;
};

// The footprints' centres along one axis.
struct Axis {
  const double* centres;  // of the walk, two to a footprint
  int offset;             // 0 across, 1 down
  double h;
  double at(int64_t k) const { return centres[2 * k + offset]; }
  double edge0(int64_t k) const { return at(k) - h; }
  double edge1(int64_t k) const { return at(k) + h; }
  int64_t first(int64_t k) const { return ceilToInt32(edge0(k)); }  // first pixel of the range
  int64_t last(int64_t k) const { return ceilToInt32(edge1(k)); }   // last one
};

// The runs of column (or row) index i, from n footprints: its reach, and the
// footprints for which it is inner. Columns are inner where dx0 >= 1 and
// dx1 <= 0, rows where dy0 > 1 and dy1 < 0.
AxisRuns axisRuns(const Axis& a, int64_t n, int64_t i, bool rows) {
  const double x = static_cast<double>(i);
  AxisRuns r;
  r.reach = meet(runWhere(n, [&](int64_t k) { return a.first(k) <= i; }),
                 runWhere(n, [&](int64_t k) { return a.last(k) >= i; }));
  if (r.reach.empty()) {
    r.steady = r.reach;
  } else if (rows) {
    r.steady = meet(r.reach, meet(runWhere(n, [&](int64_t k) { return x - a.edge0(k) > 1; }),
                                  runWhere(n, [&](int64_t k) { return x - a.edge1(k) < 0; })));
  } else {
    r.steady = meet(r.reach, meet(runWhere(n, [&](int64_t k) { return x - a.edge0(k) >= 1; }),
                                  runWhere(n, [&](int64_t k) { return x - a.edge1(k) <= 0; })));
  }
  return r;
}

// Whether the centres along one axis are finite and move only one way.
bool movesOneWay(const double* centres, size_t count, size_t offset) {
  bool up = true, down = true;
  double last = centres[offset];
  if (!std::isfinite(last)) return false;
  for (size_t k = 1; k < count; ++k) {
    const double c = centres[2 * k + offset];
    if (!std::isfinite(c)) return false;
    up = up && c >= last;
    down = down && c <= last;
    last = c;
  }
  return up || down;
}

// How many classes a pixel keeps from the search back to its last overwrite.
constexpr int kKeptClasses = 32;

// The walk's footprints and what they do to one pixel.
struct PixelSweep {
  Axis across, down;
  int m;
  double g;               // the gray, limited
  uint8_t steps[8][256];  // under darkening only: levels after 2^b interior footprints

  PixelSweep(const double* centres, double h, int rule, double gray)
      : across{centres, 0, h}, down{centres, 1, h}, m(rule), g(limitGray(gray)) {
    if (m != 0) return;
    for (int v = 0; v < 256; ++v) steps[0][v] = darkenedLevel(static_cast<uint8_t>(v), g, 1.0);
    for (int b = 1; b < 8; ++b) {
      for (int v = 0; v < 256; ++v) steps[b][v] = steps[b - 1][steps[b - 1][v]];
    }
  }

  // The class footprint k gives pixel (x, y) of its range.
  Coverage classOf(int64_t k, double x, double y) const {
    const FootprintEdges e{across.edge0(k), across.edge1(k), down.edge0(k), down.edge1(k)};
    return classify(e, x, y);
  }

  // Level v after count footprints in a row that all give it the class cov.
  uint8_t repeated(uint8_t v, int64_t count, const Coverage& cov) const {
    if (overwrites(cov, m)) return storedByte(g);
    const double c = cov.interior ? 1.0 : cov.fx * cov.fy;
    if (m == 0 && c == 1.0) {
      const int64_t most = std::min<int64_t>(count, 255);
      for (int b = 0; b < 8; ++b) {
        if (most >> b & 1) v = steps[b][v];
      }
      return v;
    }
    // Until the level stops moving (at 0 at the latest, or at once when the
    // share lowers it by less than it keeps in the rounding).
    for (int64_t t = 0; t < count; ++t) {
      const uint8_t next = darkenedLevel(v, g, c);
      if (next == v) break;
      v = next;
    }
    return v;
  }

  // Level v of pixel (i, j) after the footprints of reach, of which those of
  // steady (a run within it, or empty) all give it one class.
  uint8_t levelAfter(uint8_t v, int64_t i, int64_t j, Run reach, Run steady) const {
    const double x = static_cast<double>(i), y = static_cast<double>(j);
    const bool hasSteady = !steady.empty();
    const Coverage steadyClass = hasSteady ? classOf(steady.first, x, y) : Coverage{};
    int64_t k = reach.first;
    if (m != 0) {
      // Only what follows the last footprint that overwrites the pixel counts.
      // The classes met on the way back to it are kept for the way forward,
      // while they fit and no steady run lies between.
      Coverage met[kKeptClasses];
      int kept = 0;
      bool allKept = true;
      for (int64_t back = reach.last; back >= reach.first;) {
        if (hasSteady && back == steady.last) {
          if (overwrites(steadyClass, m)) {
            v = storedByte(g);
            k = steady.last + 1;
            break;
          }
          back = steady.first - 1;
          allKept = false;
          continue;
        }
        const Coverage cov = classOf(back, x, y);
        if (overwrites(cov, m)) {
          v = storedByte(g);
          k = back + 1;
          break;
        }
        if (kept < kKeptClasses) {
          met[kept++] = cov;
        } else {
          allKept = false;
        }
        --back;
      }
      if (allKept) {
        // met holds the classes of k .. reach.last, the last one first.
        for (; k <= reach.last && v != 0; ++k) v = coveredLevel(v, met[reach.last - k], m, g);
        return v;
      }
    }
    while (k <= reach.last && v != 0) {
      if (hasSteady && k == steady.first) {
        v = repeated(v, steady.last - steady.first + 1, steadyClass);
        k = steady.last + 1;
      } else {
        v = coveredLevel(v, classOf(k, x, y), m, g);
        ++k;
      }
    }
    return v;
  }
};

// The runs of every column and row a walk reaches, kept from walk to walk so
// that they are not allocated for each segment.
thread_local std::vector<AxisRuns> columnRuns, rowRuns;

}  // namespace

bool sweepCoverage(const PictureView& picture, const double* centres, size_t count, double h, int m,
                   double gray) {
  if (count == 0) return true;
  if (!std::isfinite(h) || !movesOneWay(centres, count, 0) || !movesOneWay(centres, count, 1)) {
    return false;
  }
  const int64_t n = static_cast<int64_t>(count);
  const PixelSweep sweep(centres, h, m, gray);
  const Axis& ax = sweep.across;
  const Axis& ay = sweep.down;
  // The columns and rows of the picture that some footprint reaches: those
  // of the first and the last footprint and all between.
  const int64_t i0 = std::max<int64_t>(0, std::min(ax.first(0), ax.first(n - 1)));
  const int64_t i1 =
      std::min<int64_t>(int64_t{picture.width} - 1, std::max(ax.last(0), ax.last(n - 1)));
  const int64_t j0 = std::max<int64_t>(0, std::min(ay.first(0), ay.first(n - 1)));
  const int64_t j1 =
      std::min<int64_t>(int64_t{picture.height} - 1, std::max(ay.last(0), ay.last(n - 1)));
  if (i0 > i1 || j0 > j1) return true;
  // Footprints that all reach beyond every edge of the picture are left to
  // the footprint's own shortcut, which lays the picture once for them all.
  auto wholePicture = [&](int64_t k) {
    return ax.edge0(k) < -1 && ay.edge0(k) < -1 && ax.edge1(k) > double(picture.width) - 1 &&
           ay.edge1(k) > double(picture.height) - 1;
  };
  if (wholePicture(0) && wholePicture(n - 1)) return false;
  columnRuns.resize(static_cast<size_t>(i1 - i0 + 1));
  rowRuns.resize(static_cast<size_t>(j1 - j0 + 1));
  // Along an axis the walk does not move on, every footprint gives a column
  // (or row) the same half of its class: the whole reach is steady.
  const bool sameColumns = ax.at(0) == ax.at(n - 1), sameRows = ay.at(0) == ay.at(n - 1);
  for (int64_t i = i0; i <= i1; ++i) {
    AxisRuns& r = columnRuns[static_cast<size_t>(i - i0)];
    r = axisRuns(ax, n, i, false);
    if (sameColumns) r.steady = r.reach;
  }
  for (int64_t j = j0; j <= j1; ++j) {
    AxisRuns& r = rowRuns[static_cast<size_t>(j - j0)];
    r = axisRuns(ay, n, j, true);
    if (sameRows) r.steady = r.reach;
  }
  for (int64_t j = j0; j <= j1; ++j) {
    const AxisRuns row = rowRuns[static_cast<size_t>(j - j0)];
    if (row.reach.empty()) continue;
    // The columns that the footprints reaching the row reach.
    const int64_t a = std::max(i0, std::min(ax.first(row.reach.first), ax.first(row.reach.last)));
    const int64_t b = std::min(i1, std::max(ax.last(row.reach.first), ax.last(row.reach.last)));
    for (int64_t i = a; i <= b; ++i) {
      const AxisRuns& column = columnRuns[static_cast<size_t>(i - i0)];
      const Run reach = meet(column.reach, row.reach);
      if (reach.empty()) continue;
      uint8_t* p = pixelAt(picture, i, j);
      if (!p) continue;
      const Run steady = meet(reach, meet(column.steady, row.steady));
      writeGray(p, sweep.levelAfter(p[0], i, j, reach, steady));
    }
  }
  return true;
}
