// The walk taken many steps at a time, against the walk taken one step at a
// time: positions after any number of steps and the runs of steps within a
// band.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "exact_steps.h"
#include "test_support.h"

namespace {

using test_support::Lcg;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMin = std::numeric_limits<double>::denorm_min();

uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The same double to the bit (any NaN matches any NaN).
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || bitsOf(a) == bitsOf(b); }

std::string describe(double start, double step) {
  std::ostringstream s;
  s.precision(17);
  s << "start " << start << " (" << std::hexfloat << start << ") step " << std::defaultfloat << step
    << " (" << std::hexfloat << step << ")";
  return s.str();
}

// Spacing of the doubles around v.
double spacingAt(double v) { return std::nextafter(std::fabs(v), kInf) - std::fabs(v); }

// Takes `count` steps one at a time and checks the position after each of
// the chosen step counts, and after the last. Returns false on the first
// mismatch, which it reports.
bool matchesLoop(double start, double step, uint64_t count, uint64_t every) {
  double p = start;
  for (uint64_t k = 0;; ++k) {
    if (k % every == 0 || k == count) {
      const double got = positionAfterSteps(start, step, k);
      if (!same(got, p)) {
        ADD_FAILURE() << describe(start, step) << ": after " << k << " steps the loop is at "
                      << std::hexfloat << p << ", got " << got;
        return false;
      }
    }
    if (k == count) return true;
    p = p + step;
  }
}

// A double from 64 random bits.
uint64_t next64(Lcg& g) { return (uint64_t{g.next()} << 32) ^ g.next(); }

// A random magnitude 2^e x (1 + fraction) with e from lowE to highE; below
// 2^-1022 it comes out subnormal.
double magnitude(Lcg& g, int lowE, int highE) {
  const int e = lowE + g.below(static_cast<size_t>(highE - lowE + 1));
  const double fraction = static_cast<double>(next64(g) >> 11) * 0x1p-53;
  return std::ldexp(1.0 + fraction, e);
}

TEST(ExactSteps, ChosenWalksMatchTheLoop) {
  const double big = 0x1p53;
  struct Case {
    const char* what;
    double start, step;
    uint64_t count;
  } cases[] = {
      {"thirds of a pixel from 0", 0, 1.0 / 30, 100000},
      {"thirds of a pixel from far left", -2000.5, 1.0 / 30, 200000},
      {"across zero, back", 300.1, -0.1, 10000},
      {"tie, odd start: the first step differs", big + 2, 1, 50},
      {"tie, even start", big + 4, 1, 50},
      {"tie with an odd whole part", big + 2, 3, 50},
      {"tie with an even whole part", big + 2, 5, 50},
      {"tie towards zero", -(big + 2), 1, 50},
      {"half spacing ties from below a binade edge", 0x1p52 - 8, 0.5, 100},
      {"tie on the way down to a finer grid", -(0x1p52 + 6), 1.5, 100},
      {"step below half a spacing: it stalls", 1e16, 0.9, 10},
      {"stalls only above a binade edge", 0x1p53 - 40, 0.75, 200},
      {"a quarter spacing at a binade bottom, downwards", -0x1p52, 0.25, 10},
      {"step larger than the start", 1e-3, 1e5, 1000},
      {"step larger than the start, towards zero", -1e-3, 1e5, 1000},
      {"subnormal start and step", 3 * kMin, 5 * kMin, 1000},
      {"subnormals across zero", 1000 * kMin, -7 * kMin, 400},
      {"out of the subnormals", 0x1p-1022 - 100 * kMin, 3 * kMin, 10000},
      {"from -0", -0.0, 0.25, 10},
      {"zero step", 5, 0, 10},
      {"zero step from -0", -0.0, 0.0, 3},
      {"minus zero step from -0", -0.0, -0.0, 3},
      {"to the largest double and beyond", 1.7e308, 1e307, 50},
      {"a tie at the largest double rounds to infinity", 0x1.fffffffffffffp1023, 0x1p970, 5},
      {"half a spacing below the largest double", 0x1.ffffffffffffdp1023, 0x1p970, 5},
      {"infinite start", kInf, 1, 5},
      {"infinite start, infinite step back", kInf, -kInf, 5},
      {"infinite step", 1, kInf, 5},
      {"NaN start", kNaN, 1, 5},
      {"NaN step", 1, kNaN, 5},
      {"exact cancellation gives +0", 1, -0.25, 20},
      {"exact cancellation gives +0, forward", -1, 0.25, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    matchesLoop(c.start, c.step, c.count, 1);
  }
}

TEST(ExactSteps, RandomWalksMatchTheLoop) {
  // Starts from subnormal to 1e15 of both signs; steps chosen against the
  // spacing at the start (ties at half a spacing, whole multiples, stalls),
  // steps that carry the walk across zero, and steps of any size; counts up to
  // a few million.
  Lcg g(20240611);
  int failures = 0;
  for (int n = 0; n < 3000 && failures < 5; ++n) {
    const double sign = g.below(2) ? 1.0 : -1.0;
    const int lowE = n % 10 == 0 ? -1074 : -40;
    const double start = sign * magnitude(g, lowE, 50);
    const double u = spacingAt(start);
    const uint64_t count = n % 100 == 0 ? 1000000 + g.below(3000000)
                           : n % 4 == 0 ? static_cast<uint64_t>(g.below(100000))
                                        : static_cast<uint64_t>(g.below(3000));
    double step;
    switch (g.below(6)) {
      case 0:  // a whole number and a half of spacings: a tie at every step
        step = (g.below(7) + 0.5) * u;
        break;
      case 1:  // a whole number of spacings
        step = (1 + g.below(9)) * u;
        break;
      case 2:  // below half a spacing: the walk stands still
        step = u * 0.49 * (g.next() * 0x1p-32);
        break;
      case 3:  // across zero well within the count
        step = -start / (1 + g.below(static_cast<size_t>(count) + 1)) * (0.5 + g.next() * 0x1p-31);
        break;
      case 4:  // a third of a pixel at densities 0.1 to 1000
        step = sign * 1.0 / (3 * magnitude(g, -4, 10));
        break;
      default:  // anything
        step = magnitude(g, -1074, 60);
        break;
    }
    if (g.below(2)) step = -step;
    if (step == 0 || !std::isfinite(step)) step = u;
    const uint64_t every = count > 1000 ? 1 + count / 37 : 1;
    if (!matchesLoop(start, step, count, every)) ++failures;
  }
}

TEST(ExactSteps, HugeCountsAreQuickAndAgreeWithThemselves) {
  // Too many steps for the loop: known ends, and the walk of a + b steps
  // taken as a steps and then b more from where they end.
  EXPECT_EQ(positionAfterSteps(0, 1, uint64_t{1} << 53), 0x1p53);
  EXPECT_EQ(positionAfterSteps(0, 1, UINT64_MAX), 0x1p53);  // 2^53 + 1 ties back to 2^53
  EXPECT_EQ(positionAfterSteps(0, 0.5, uint64_t{1} << 53), 0x1p52);
  EXPECT_EQ(positionAfterSteps(0, 0.5, uint64_t{1} << 62), 0x1p52);
  EXPECT_EQ(positionAfterSteps(0, 1, 1000000000000000ull), 1e15);
  EXPECT_EQ(positionAfterSteps(-0x1p53, 1, uint64_t{1} << 54), 0x1p53);
  // Walks that stand still for ever: above a binade edge, and at a binade's
  // bottom on the way down, where the step would leave the grid.
  EXPECT_EQ(positionAfterSteps(1e300, 1e-30, UINT64_MAX), 1e300);
  EXPECT_EQ(positionAfterSteps(-0x1p52, 0.25, UINT64_MAX), -0x1p52);
  EXPECT_EQ(positionAfterSteps(-5e28, 1.0 / 30, UINT64_MAX), -5e28);

  Lcg g(77);
  int failures = 0;
  for (int n = 0; n < 2000 && failures < 5; ++n) {
    const double start = (g.below(2) ? 1 : -1) * magnitude(g, -1074, 300);
    const double step = (g.below(2) ? 1 : -1) * magnitude(g, -1074, 300);
    const uint64_t a = next64(g) >> g.below(64), b = next64(g) >> g.below(64);
    if (a > UINT64_MAX - b) continue;
    const double whole = positionAfterSteps(start, step, a + b);
    const double split = positionAfterSteps(positionAfterSteps(start, step, a), step, b);
    if (!same(whole, split)) {
      ++failures;
      ADD_FAILURE() << describe(start, step) << ": " << a << " + " << b << " steps give "
                    << std::hexfloat << whole << ", in two parts " << split;
    }
  }
}

// The steps of [kFrom, kTo] within [lo, hi] by taking every step.
StepRange scan(double start, double step, double lo, double hi, uint64_t kFrom, uint64_t kTo,
               bool& oneRun) {
  StepRange found;
  oneRun = true;
  double p = start;
  bool left = false;
  for (uint64_t k = 0; k <= kTo; ++k, p = p + step) {
    if (k < kFrom) continue;
    if (p >= lo && p <= hi) {
      if (left) oneRun = false;
      if (found.empty()) found.first = k;
      found.last = k;
    } else if (!found.empty()) {
      left = true;
    }
  }
  if (found.empty()) return StepRange{};
  return found;
}

void expectRange(double start, double step, double lo, double hi, uint64_t kFrom, uint64_t kTo,
                 int& failures) {
  bool oneRun;
  const StepRange want = scan(start, step, lo, hi, kFrom, kTo, oneRun);
  EXPECT_TRUE(oneRun) << describe(start, step);
  const StepRange got = stepsWithin(start, step, lo, hi, kFrom, kTo);
  if (got.empty() != want.empty() ||
      (!want.empty() && (got.first != want.first || got.last != want.last))) {
    ++failures;
    std::ostringstream what;
    what.precision(17);
    what << describe(start, step) << " band " << lo << " to " << hi << " steps " << kFrom << " to "
         << kTo << ": want ";
    if (want.empty()) {
      what << "none";
    } else {
      what << want.first << ".." << want.last;
    }
    what << ", got ";
    if (got.empty()) {
      what << "none";
    } else {
      what << got.first << ".." << got.last;
    }
    ADD_FAILURE() << what.str();
  }
}

TEST(ExactSteps, ChosenBandsMatchAScan) {
  struct Case {
    const char* what;
    double start, step, lo, hi;
    uint64_t kFrom, kTo;
  } cases[] = {
      {"in from the left", -50, 1.0 / 30, -2.2, 22.2, 0, 5000},
      {"in from the right", 50, -1.0 / 30, -2.2, 22.2, 0, 5000},
      {"starts inside", 3, 0.1, -2.2, 22.2, 0, 5000},
      {"ends before the band", -50, 1.0 / 30, -2.2, 22.2, 0, 1000},
      {"moving away", 50, 1.0 / 30, -2.2, 22.2, 0, 1000},
      {"within part of the range", -50, 1.0 / 30, -2.2, 22.2, 1600, 1700},
      {"band of one position", 0, 0.25, 1.5, 1.5, 0, 100},
      {"band between two positions", 0, 0.25, 1.6, 1.7, 0, 100},
      {"stalled inside", 1e16, 0.9, 0, 2e16, 0, 1000},
      {"stalled outside", 1e16, -0.9, 0, 100, 0, 1000},
      {"zero step inside", 5, 0, 0, 10, 3, 1000},
      {"zero step outside", 5, 0, 6, 10, 0, 1000},
      {"NaN step: only the start", 5, kNaN, 0, 10, 0, 100},
      {"NaN step, start not asked for", 5, kNaN, 0, 10, 1, 100},
      {"infinite step", 5, kInf, 0, 10, 0, 100},
      {"infinite step, band up to infinity", 5, kInf, 0, kInf, 0, 100},
      {"infinite start", kInf, -1, 0, 10, 0, 100},
      {"NaN start", kNaN, 1, 0, 10, 0, 100},
      {"empty band", 0, 1, 5, 4, 0, 100},
      {"NaN band", 0, 1, kNaN, 4, 0, 100},
      {"band of everything", -3, 0.5, -kInf, kInf, 2, 50},
      {"empty step range", 0, 1, 0, 100, 60, 50},
      {"to infinity", 1.7e308, 1e307, 1.75e308, kInf, 0, 50},
  };
  int failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectRange(c.start, c.step, c.lo, c.hi, c.kFrom, c.kTo, failures);
  }
}

TEST(ExactSteps, RandomBandsMatchAScan) {
  // Bands with edges at positions of the walk itself (so that equality
  // counts) or a spacing beside them, or anywhere.
  Lcg g(4242);
  int failures = 0;
  for (int n = 0; n < 2000 && failures < 5; ++n) {
    const double start = (g.below(2) ? 1 : -1) * magnitude(g, n % 7 == 0 ? -1074 : -20, 40);
    const double u = spacingAt(start);
    double step;
    switch (g.below(4)) {
      case 0:
        step = (g.below(5) + 0.5) * u;
        break;
      case 1:
        step = -start / (1 + g.below(20000)) * (0.5 + g.next() * 0x1p-31);
        break;
      case 2:
        step = u * 0.4;
        break;
      default:
        step = magnitude(g, -30, 10);
        break;
    }
    if (g.below(2)) step = -step;
    const uint64_t kTo = static_cast<uint64_t>(g.below(30000));
    const uint64_t kFrom = g.below(4) == 0 ? static_cast<uint64_t>(g.below(kTo + 2)) : 0;
    auto edge = [&]() {
      if (g.below(4) == 0) return start + (g.next() * 0x1p-31 - 1) * step * kTo;
      const double at = positionAfterSteps(start, step, static_cast<uint64_t>(g.below(kTo + 1)));
      switch (g.below(3)) {
        case 0:
          return std::nextafter(at, -kInf);
        case 1:
          return std::nextafter(at, kInf);
        default:
          return at;
      }
    };
    double lo = edge(), hi = edge();
    if (lo > hi && g.below(8) != 0) std::swap(lo, hi);
    expectRange(start, step, lo, hi, kFrom, kTo, failures);
  }
}

}  // namespace
