#include "exact_steps.h"

#include <cmath>
#include <cstdint>

// How the walk is taken many steps at a time.
//
// A segment lays its footprints at start, start + step, (start + step) +
// step, and so on, each sum rounded to a double: the last bits of a
// footprint's position depend on every step before it, and a footprint far
// down a long segment can sit a hair away from start + k x step, enough to
// tip a pixel whose edge it meets. So the positions are found as the loop
// finds them, by exact arithmetic on the rounding of each step.
//
// The doubles of one binade [2^e, 2^(e+1)) lie on a grid of spacing
// u = 2^(e-52); the subnormals and the lowest normal binade share the finest
// grid, u = 2^-1074, from 0 to 2^-1021. Counted in grid spacings, a position
// of the binade is a whole number P from 2^52 to 2^53 (from 0 on the finest
// grid), and adding a step s = S u to it rounds P + S to the nearest whole
// number, a tie to the even one, as long as the exact sum stays within the
// binade's own range, 2^52 u to 2^53 u (its top, 2^(e+1), lies on the grid
// and is even; beyond the largest double it stands for infinity, which is
// where such a sum rounds to).
//
// When S is not a whole number and a half, every step on the grid adds the
// same whole number, round(S). When it is, the first step goes to the even
// neighbour of P + S, which depends on the last bit of P; from then on P is
// even, and each step adds whichever of floor(S) and floor(S) + 1 is even. So
// after its first step a run of steps within one binade adds one fixed gain,
// and its end is found with one division. The walk is taken one step at a
// time only where a step leaves the grid: into the next binade up, or down
// into a finer grid on the way towards zero, or across zero. That is a few
// steps per binade crossed.
//
// The step is taken as positive: a walk with a negative step is the mirror
// image of one with a positive step (rounding to nearest is symmetric), and a
// position below zero then moves towards zero, its magnitude falling, on the
// grid of its magnitude.

namespace {

constexpr double kFinestGrid = 0x1p-1074;
constexpr int64_t kGridTop = int64_t{1} << 53;     // a binade's top, in spacings
constexpr int64_t kGridBottom = int64_t{1} << 52;  // its bottom, on all but the finest grid

// Spacing of the grid that magnitude a (finite, not below 0) lies on.
double gridOf(double a) {
  if (a < 0x1p-1021) return kFinestGrid;
  return std::ldexp(1.0, std::ilogb(a) - 52);
}

// A positive step measured in spacings u of one grid.
struct GridStep {
  bool huge = false;  // 2^53 u or more: it leaves any binade of that grid at once
  int64_t whole = 0;  // floor(s / u)
  int64_t rest = 0;   // 1 when s / u is not a whole number, else 0
  int64_t gain = 0;   // what each step after the first adds, in spacings
};

GridStep measure(double s, double u) {
  GridStep g;
  if (s >= 0x1p53 * u) {
    g.huge = true;
    return g;
  }
  // s / u is exact (u is a power of two) unless it is too small to be a
  // normal number; then it is below one half and only its being above 0
  // counts.
  const double q = s / u;
  const double w = std::floor(q);
  const double f = q - w;
  g.whole = static_cast<int64_t>(w);
  g.rest = (f > 0 || w == 0) ? 1 : 0;
  if (f == 0.5) {
    g.gain = g.whole + (g.whole & 1);  // a tie every time: to the even neighbour
  } else {
    g.gain = g.whole + (f > 0.5 ? 1 : 0);
  }
  return g;
}

// A walk with a positive, finite step: position p after k steps.
struct Walk {
  double p;
  double s;
  uint64_t k;

  // Walks on to step `last` at most, stopping at the first step whose
  // position reaches the bound: lies at or beyond it, or beyond it when
  // strict. Afterwards k is last or p has reached the bound; when the walk
  // comes to rest (a step that no longer moves it, or infinity) before either,
  // k is set to last, p being where every later step leaves it.
  void walkTo(uint64_t last, double bound, bool strict) {
    auto reached = [&](double x) { return strict ? x > bound : x >= bound; };
    while (k < last && !reached(p)) {
      if (!std::isfinite(p)) {
        k = last;
        return;
      }
      const bool falling = p < 0;  // magnitude falling, towards zero
      const double u = gridOf(std::fabs(p));
      const GridStep g = measure(s, u);
      const int64_t bottom = u == kFinestGrid ? 0 : kGridBottom;
      // The positions from which a step stays on this grid, in spacings:
      // at or above `lowest` on the way down, at or below `highest` on the
      // way up (P + S within the binade's range).
      const int64_t lowest = bottom + g.whole + g.rest;
      const int64_t highest = kGridTop - g.whole - g.rest;
      const int64_t from = static_cast<int64_t>(std::fabs(p) / u);
      const bool onGrid = !g.huge && (falling ? from >= lowest : from <= highest);

      // The first step as the loop takes it: on the grid it is the one whose
      // result depends on the last bit, off it the one that changes grids.
      const double before = p;
      p = p + s;
      ++k;
      if (p == before) {  // it moves no more
        k = last;
        return;
      }
      if (!onGrid || k == last || reached(p) || !std::isfinite(p)) continue;

      // The further steps that stay on the grid, each adding the gain.
      const int64_t at = static_cast<int64_t>(std::fabs(p) / u);
      if (falling ? at < lowest : at > highest) continue;
      if (g.gain == 0) {  // a tie that settled on the even neighbour, and rests there
        k = last;
        return;
      }
      const int64_t span = falling ? at - lowest : highest - at;
      const uint64_t room = static_cast<uint64_t>(span / g.gain) + 1;
      const uint64_t steps = room < last - k ? room : last - k;
      auto after = [&](uint64_t i) {  // the position i steps further on
        const int64_t moved = static_cast<int64_t>(i) * g.gain;
        const double v = static_cast<double>(falling ? at - moved : at + moved) * u;
        return falling ? -v : v;
      };
      uint64_t take = steps;
      if (reached(after(steps))) {
        // The first of them that reaches the bound: the positions rise with i.
        uint64_t lo = 1, hi = steps;
        while (lo < hi) {
          const uint64_t mid = lo + (hi - lo) / 2;
          if (reached(after(mid))) {
            hi = mid;
          } else {
            lo = mid + 1;
          }
        }
        take = lo;
      }
      p = after(take);
      k += take;
    }
  }
};

}  // namespace

double positionAfterSteps(double start, double step, uint64_t k) {
  if (k == 0) return start;
  // With a step of 0, or an infinity or NaN on either side, the first step
  // lands where every further one leaves it.
  if (!std::isfinite(start) || !std::isfinite(step) || step == 0) return start + step;
  const bool back = step < 0;
  Walk w{back ? -start : start, back ? -step : step, 0};
  w.walkTo(k, INFINITY, true);
  const double p = back ? -w.p : w.p;
  // A walk comes to zero only by a step that cancels its position, and that
  // gives +0 whichever way it runs.
  return p == 0 ? 0.0 : p;
}

StepRange stepsWithin(double start, double step, double lo, double hi, uint64_t kFrom,
                      uint64_t kTo) {
  StepRange none;
  if (kFrom > kTo || !(lo <= hi)) return none;
  auto inside = [&](double x) { return x >= lo && x <= hi; };
  if (!std::isfinite(start) || !std::isfinite(step) || step == 0) {
    // Step 0 at start, every later step at start + step.
    if (!inside(start + step)) {
      if (kFrom == 0 && inside(start)) return {0, 0};
      return none;
    }
    const uint64_t first = (kFrom == 0 && !inside(start)) ? 1 : kFrom;
    if (first > kTo) return none;
    return {first, kTo};
  }
  // The mirror image of a walk back is a walk forward, through the mirrored band.
  const bool back = step < 0;
  const double low = back ? -hi : lo, high = back ? -lo : hi;
  Walk w{back ? -start : start, back ? -step : step, 0};
  w.walkTo(kFrom, INFINITY, true);
  w.walkTo(kTo, low, false);
  if (!(w.p >= low)) return none;
  const uint64_t first = w.k;
  w.walkTo(kTo, high, true);
  if (!(w.p > high)) return {first, kTo};
  if (w.k == first) return none;
  return {first, w.k - 1};
}
