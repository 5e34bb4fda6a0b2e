// The firmware's timing of moves: its measured hand cases, the reach of its
// look-ahead, junctions, per-axis limits, clamps, dwells, full stops and the
// step idle delay, its settings and its arc chords.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "motion_planner.h"

namespace {

// A job as lines the tests write in short: a move to x, y at a feed (0 for a
// rapid), an arc, a dwell or a full stop.
struct Step {
  enum Kind { kLine, kRapid, kArcCw, kArcCcw, kDwell, kSync } kind;
  double x = 0, y = 0;
  double feed = 0;  // mm/min; the dwell's seconds
  double i = 0, j = 0;
};

Step line(double x, double y, double feed) { return {Step::kLine, x, y, feed}; }
Step rapid(double x, double y) { return {Step::kRapid, x, y, 0}; }
Step arcCw(double x, double y, double i, double j, double feed) {
  return {Step::kArcCw, x, y, feed, i, j};
}
Step dwell(double seconds) { return {Step::kDwell, 0, 0, seconds}; }
Step sync() { return {Step::kSync}; }

PlannedTime run(const std::vector<Step>& steps, const MachineSettings& s = MachineSettings(),
                bool constantLaser = false) {
  MotionPlanner p(s);
  for (const Step& st : steps) {
    const double target[3] = {st.x, st.y, 0};
    MoveKind kind;
    kind.constantLaser = constantLaser;
    switch (st.kind) {
      case Step::kLine:
        p.planLine(target, st.feed, kind);
        break;
      case Step::kRapid:
        kind.rapid = true;
        p.planLine(target, 0, kind);
        break;
      case Step::kArcCw:
      case Step::kArcCcw: {
        const double* from = p.position();
        const double start[3] = {from[0], from[1], from[2]};
        const double offset[2] = {st.i, st.j};
        FirmwareArc arc(start, target, offset, std::hypot(st.i, st.j), st.kind == Step::kArcCw,
                        s.arcTolerance);
        double point[3];
        while (arc.next(point)) p.planLine(point, st.feed, kind);
        break;
      }
      case Step::kDwell:
        p.planDwell(st.feed);
        break;
      case Step::kSync:
        p.planSync();
        break;
    }
  }
  return p.finish();
}

double seconds(const std::vector<Step>& steps, const MachineSettings& s = MachineSettings()) {
  return run(steps, s).seconds;
}

// The firmware's own times, from rest with the default settings, given to
// 0.1 ms. The model does the firmware's segment and timer arithmetic, so it
// lands on them to that precision, the step ticks' 0.03% to 0.11% over an
// ideal trapezoid included.
TEST(MotionPlanner, HandCasesAsTheFirmwareTimesThem) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    double firmware;
  } cases[] = {
      {"G1 X100 F6000", {line(100, 0, 6000)}, 1.1010},
      {"a square of 100 mm sides at F6000",
       {line(100, 0, 6000), line(100, 100, 6000), line(0, 100, 6000), line(0, 0, 6000)},
       4.3700},
      {"G2 X100 Y0 I50 J0 F6000", {arcCw(100, 0, 50, 0, 6000)}, 1.6722},
      {"G2 X0 Y0 I50 J0 F6000 (a full circle)", {arcCw(0, 0, 50, 0, 6000)}, 3.2443},
      {"G0 X100", {rapid(100, 0)}, 0.7675},
  };
  for (const Case& c : cases) {
    const PlannedTime t = run(c.steps);
    EXPECT_NEAR(t.seconds, c.firmware, 0.00005) << c.name;
    EXPECT_EQ(t.fullStops, 1) << c.name;
  }
  // The trapezoid by hand for the first: 100 mm at 100 mm/s, 0.1 s to reach
  // it at 1000 mm/s^2: 1.1 s; the ticks make it longer, never shorter.
  EXPECT_GT(seconds({line(100, 0, 6000)}), 1.1);
}

// Runs of collinear 0.1 mm moves: the machine may go no faster than it can
// stop within the blocks its planner holds, 15 of them. Each block starts
// and ends at the speed that stops within the 14 after it, sqrt(2 a 14 d),
// and peaks between, below sqrt(2 a 15 d); the run takes longer than
// cruising at the higher, and less long than at the lower, speed.
TEST(MotionPlanner, LookAheadReachesOnlyTheBuffer) {
  std::vector<Step> shortMoves;
  const int count = 1000;
  const double d = 0.1;
  for (int k = 1; k <= count; ++k) shortMoves.push_back(line(k * d, 0, 6000));
  const double t = seconds(shortMoves);
  const double a = 1000, length = count * d;
  // Cruising at v with a ramp up and down: length / v + v / a.
  const double v14 = std::sqrt(2 * a * 14 * d), v15 = std::sqrt(2 * a * 15 * d);
  EXPECT_LT(t, length / v14 + v14 / a);
  EXPECT_GT(t, length / v15 + v15 / a);
  // The same path as one move.
  EXPECT_LT(seconds({line(length, 0, 6000)}), 0.6 * t);

  // Moves long enough for the buffer to hold the whole braking distance
  // (5 mm at 100 mm/s) run at the feed: the time is the single move's.
  std::vector<Step> longer;
  for (int k = 1; k <= 20; ++k) longer.push_back(line(k * 5.0, 0, 6000));
  EXPECT_NEAR(seconds(longer), seconds({line(100, 0, 6000)}), 0.002);
}

TEST(MotionPlanner, JunctionSpeedFollowsTheAngle) {
  const double single = seconds({line(100, 0, 6000)});
  const double half = seconds({line(50, 0, 6000)});
  // Straight on: no slowing at the junction.
  EXPECT_NEAR(seconds({line(50, 0, 6000), line(100, 0, 6000)}), single, 0.001);
  // A reversal stops dead: two moves from rest to rest.
  EXPECT_NEAR(seconds({line(50, 0, 6000), line(0, 0, 6000)}), 2 * half, 0.001);
  // A right angle slows to the junction deviation's speed, between the two.
  const double corner = seconds({line(50, 0, 6000), line(50, 50, 6000)});
  EXPECT_GT(corner, single + 0.05);
  EXPECT_LT(corner, 2 * half - 0.01);
  // A larger junction deviation takes the corner faster.
  MachineSettings loose;
  loose.junctionDeviation = 0.5;
  EXPECT_LT(seconds({line(50, 0, 6000), line(50, 50, 6000)}, loose), corner - 0.01);
}

// A diagonal move is limited by the axis whose rate or acceleration its
// share reaches first.
TEST(MotionPlanner, DiagonalLimitedByOneAxis) {
  MachineSettings s;
  s.maxRate[1] = 5000;
  s.acceleration[1] = 500;
  const double L = 100 * std::sqrt(2.0);
  const double v = 5000 / 60.0 * std::sqrt(2.0);  // Y's rate over Y's share
  const double a = 500 * std::sqrt(2.0);
  const double trapezoid = L / v + v / a;
  const double t = seconds({line(100, 100, 20000)}, s);
  EXPECT_GT(t, trapezoid);
  EXPECT_NEAR(t, trapezoid, 0.002 * trapezoid);
  // Along X alone, Y's limits play no part.
  EXPECT_NEAR(seconds({line(100, 0, 6000)}, s), seconds({line(100, 0, 6000)}), 1e-9);
}

TEST(MotionPlanner, FeedsClampedToTheMaximumRate) {
  const double rapidTime = seconds({rapid(100, 0)});
  EXPECT_DOUBLE_EQ(seconds({line(100, 0, 20000)}), rapidTime);
  EXPECT_DOUBLE_EQ(seconds({line(100, 0, 10000)}), rapidTime);
  EXPECT_GT(seconds({line(100, 0, 9000)}), rapidTime);
  MachineSettings slow;
  slow.maxRate[0] = 3000;
  EXPECT_DOUBLE_EQ(seconds({rapid(100, 0)}, slow), seconds({line(100, 0, 3000)}, slow));
  EXPECT_NEAR(seconds({rapid(100, 0)}, slow), 2.0 + 50.0 / 1000, 0.005);
}

TEST(MotionPlanner, FullStopsDwellsAndTheStepIdleDelay) {
  const double t10 = seconds({line(10, 0, 6000)});
  MachineSettings held;
  held.stepIdleDelay = 255;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    MachineSettings settings;
    double expected;
    int64_t stops;
  };
  // clang-format off
  const Case cases[] = {
      {"a stop between two moves costs $1",
       {line(10, 0, 6000), sync(), line(20, 0, 6000)}, MachineSettings(), 2 * t10 + 0.025, 2},
      {"$1=255 keeps the motors on: no cost",
       {line(10, 0, 6000), sync(), line(20, 0, 6000)}, held, 2 * t10, 2},
      {"a stop at rest is none", {line(10, 0, 6000), sync(), sync(), line(20, 0, 6000)},
       MachineSettings(), 2 * t10 + 0.025, 2},
      {"a dwell stops and waits", {line(10, 0, 6000), dwell(0.5), line(20, 0, 6000)},
       MachineSettings(), 2 * t10 + 0.025 + 0.5, 2},
      {"dwells in whole 50 ms steps, rounded up",
       {line(10, 0, 6000), dwell(0.01), dwell(0.12), line(20, 0, 6000)}, MachineSettings(),
       2 * t10 + 0.025 + 0.05 + 0.15, 2},
      {"a dwell before the first move counts", {dwell(1), line(10, 0, 6000)},
       MachineSettings(), 1 + t10, 1},
      {"the last rest and what follows it cost nothing",
       {line(10, 0, 6000), sync(), dwell(2), sync()}, MachineSettings(), t10, 1},
      {"G4 P0 waits for nothing but the stop",
       {line(10, 0, 6000), dwell(0), line(20, 0, 6000)}, MachineSettings(), 2 * t10 + 0.025, 2},
  };
  // clang-format on
  for (const Case& c : cases) {
    const PlannedTime t = run(c.steps, c.settings);
    EXPECT_NEAR(t.seconds, c.expected, 1e-9) << c.name;
    EXPECT_EQ(t.fullStops, c.stops) << c.name;
  }
  EXPECT_EQ(run({}).fullStops, 0);
  EXPECT_EQ(run({}).seconds, 0);
}

// Positions are whole steps (80 per mm): a move of less than half a step is
// dropped; under M3 in laser mode the firmware then sets the laser where the
// machine stands, which stops motion.
TEST(MotionPlanner, MovesOfNoStepAndTheConstantLaser) {
  MotionPlanner p;
  const double nearly[3] = {0.006, 0, 0}, oneStep[3] = {0.007, 0, 0};
  EXPECT_FALSE(p.planLine(nearly, 600, MoveKind()));
  EXPECT_TRUE(p.planLine(oneStep, 600, MoveKind()));
  EXPECT_EQ(p.finish().blocks, 1);

  const std::vector<Step> stay = {line(10, 0, 6000), line(10, 0, 6000), line(20, 0, 6000)};
  EXPECT_EQ(run(stay, MachineSettings(), false).fullStops, 1);
  EXPECT_EQ(run(stay, MachineSettings(), true).fullStops, 2);
  MachineSettings spindle;
  spindle.laserMode = false;
  EXPECT_EQ(run(stay, spindle, true).fullStops, 1);
}

// The cycle starts when the planner is full (or at a stop); the firmware
// takes settings only while no cycle runs.
TEST(MotionPlanner, CycleStartsWhenTheBufferFills) {
  MotionPlanner p;
  for (unsigned k = 1; k <= MotionPlanner::kBufferSlots; ++k) {
    EXPECT_FALSE(p.moving()) << k;
    const double target[3] = {k * 1.0, 0, 0};
    p.planLine(target, 6000, MoveKind());
  }
  EXPECT_TRUE(p.moving());
  p.planSync();
  EXPECT_FALSE(p.moving());
  EXPECT_EQ(p.finish().fullStops, 1);
}

TEST(MachineSettings, DollarSettingsTakenOrRefused) {
  MachineSettings s;
  EXPECT_EQ(s.parse("$110=5000,$121=250 $11=0.02\n$1=255\r\n32=0 $12=0.01"), "");
  EXPECT_EQ(s.maxRate[0], 5000);
  EXPECT_EQ(s.acceleration[1], 250);
  EXPECT_EQ(s.junctionDeviation, 0.02);
  EXPECT_EQ(s.stepIdleDelay, 255);
  EXPECT_FALSE(s.laserMode);
  EXPECT_EQ(s.arcTolerance, 0.01);
  EXPECT_EQ(s.parse(""), "");
  EXPECT_EQ(s.parse("$21=1,$130=300"), "");  // taken, no bearing on the time

  struct Bad {
    const char* text;
    const char* why;
  } bad[] = {
      {"$110=-1", "$110=-1: a negative value"},
      {"$103=80", "$103=80: no such setting"},
      {"$7=1", "$7=1: no such setting"},
      {"$0=2", "$0=2: a step pulse below 3 microseconds"},
      {"$100=1000", "$100=1000: a step rate above 30 kHz"},
      {"$110=", "$110=: not a number"},
      {"$110=5x", "$110=5x: not a number"},
      {"110", "110: not a $n=v setting"},
      {"$300=1", "$300=1: not a $n=v setting"},
      {"$110=6000,$7=1", "$7=1: no such setting"},
      // An axis of no steps, no rate or no acceleration could never move.
      {"$100=0", "$100=0: no steps per mm"},
      {"$102=0", "$102=0: no steps per mm"},
      {"$110=0", "$110=0: a maximum rate of 0"},
      {"$111=0.0", "$111=0.0: a maximum rate of 0"},
      {"$120=0", "$120=0: an acceleration of 0"},
      {"$122=-0", "$122=-0: an acceleration of 0"},
      // The chords of an arc are counted by dividing by the tolerance.
      {"$12=0", "$12=0: an arc tolerance of 0"},
  };
  for (const Bad& b : bad) {
    MachineSettings t;
    EXPECT_EQ(t.parse(b.text), b.why) << b.text;
  }
  MachineSettings t;
  t.parse("$110=6000,$7=1");
  EXPECT_EQ(t.maxRate[0], 6000);  // the items before the bad one stay set
}

TEST(FirmwareArc, ChordsWithinTheToleranceEndingOnTheTarget) {
  struct Case {
    double end[2];
    double offset[2];
    bool clockwise;
    int segments;
  } cases[] = {
      {{100, 0}, {50, 0}, true, 175},  // a half circle: floor(25 pi / sqrt(0.002 x 99.998))
      {{0, 0}, {50, 0}, true, 351},    // start = end: a full circle
      {{0, 0}, {50, 0}, false, 351},
      {{10, -10}, {10, 0}, false, 39},     // a quarter, counter-clockwise
      {{0.001, 0}, {0.0005, 0}, true, 1},  // too small to cut
  };
  for (const Case& c : cases) {
    const double start[3] = {0, 0, 0}, end[3] = {c.end[0], c.end[1], 3};
    const double radius = std::hypot(c.offset[0], c.offset[1]);
    FirmwareArc arc(start, end, c.offset, radius, c.clockwise, 0.002);
    EXPECT_EQ(arc.segments(), c.segments);
    std::vector<std::vector<double>> points;
    double p[3];
    while (arc.next(p)) points.push_back({p[0], p[1], p[2]});
    ASSERT_EQ(points.size(), static_cast<size_t>(c.segments));
    EXPECT_EQ(points.back(), (std::vector<double>{c.end[0], c.end[1], 3}));
    for (size_t k = 0; k + 1 < points.size(); ++k) {
      const double r = std::hypot(points[k][0] - c.offset[0], points[k][1] - c.offset[1]);
      EXPECT_NEAR(r, radius, 2e-4) << k;  // the rotation drifts a little between exact points
      EXPECT_NEAR(points[k][2], 3.0 * (k + 1) / c.segments, 1e-9);
    }
    if (c.segments > 1) {
      // Clockwise from the left of the centre goes up first.
      EXPECT_EQ(points[0][1] > 0, c.clockwise) << c.segments;
    }
    EXPECT_FALSE(arc.next(p));
  }
}

TEST(FirmwareArc, OtherPlanes) {
  // G18 (ZX): the plane's first axis is Z, its second X; Y moves along.
  const double start[3] = {0, 0, 0}, end[3] = {0, 4, 20};
  const double offset[2] = {10, 0};  // the centre at Z 10
  FirmwareArc arc(start, end, offset, 10, true, 0.002, 18);
  double p[3], last[3] = {0, 0, 0};
  while (arc.next(p)) {
    EXPECT_NEAR(std::hypot(p[2] - 10, p[0]), 10, 2e-4);
    std::copy(p, p + 3, last);
  }
  EXPECT_EQ(last[1], 4);
  EXPECT_EQ(last[2], 20);
}

}  // namespace

namespace {

struct Move {
  double x, y, z, feed;
};

// One move from rest at the origin; the notices it raised.
PlannedTime runMove(const Move& m, const MachineSettings& s, std::vector<PrecisionNotice>* notices,
                    uint64_t batchFrom = MotionPlanner::kBatchFrom,
                    uint64_t closedFormFrom = MotionPlanner::kClosedFormFrom) {
  MotionPlanner p(s);
  p.setBudgets(batchFrom, closedFormFrom);
  const double target[3] = {m.x, m.y, m.z};
  p.planLine(target, m.feed, MoveKind(), 7);
  const PlannedTime t = p.finish();
  PlannerNotice n;
  while (p.takeNotice(n)) {
    EXPECT_EQ(n.line, 7);
    if (notices) notices->push_back(n.kind);
  }
  return t;
}

}  // namespace

// Moves that once kept the stepper cutting segments for ever: each ends,
// with a finite time and, where the float arithmetic is at fault, a notice.
// ctest's time limit catches a hang.
TEST(MotionPlanner, MovesBeyondTheFloatsPrecisionEnd) {
  MachineSettings noAccel;  // settings the `$n=v` text refuses, set directly
  noAccel.acceleration[0] = 0;
  MachineSettings crawl;
  crawl.acceleration[2] = 1e-9;
  MachineSettings noSteps;
  noSteps.stepsPerMm[0] = 0;
  struct Case {
    Move move;
    MachineSettings settings;
    PrecisionNotice notice;  // the gravest raised
    double seconds;          // about; 0 for any
  };
  const Case cases[] = {
      // 10 ms at 1 mm/min is below half the last bit of 4097 mm.
      {{5000, 0, 0, 1}, MachineSettings(), PrecisionNotice::kNeverEnds, 13107.2},
      {{4097, 0, 0, 1}, MachineSettings(), PrecisionNotice::kNeverEnds, 10740.04},
      {{0, 0, 5000, 1}, MachineSettings(), PrecisionNotice::kNeverEnds, 13107.2},
      // The first segment of 1e7 mm, and a step count beyond 2^24, move no
      // whole step: the rest at exact arithmetic, distance over feed.
      {{1e7, 0, 0, 10000}, MachineSettings(), PrecisionNotice::kNoStep, 60000},
      // Beyond 2^24 steps: the float step count loses whole steps (the
      // cruise there goes in batches, which keep the steps whole).
      {{300000, 0, 0, 100}, MachineSettings(), PrecisionNotice::kBeyondPrecision, 0},
      {{100, 0, 0, 1000}, noAccel, PrecisionNotice::kNone, 0},
      {{0, 0, 10, 1000}, crawl, PrecisionNotice::kNone, 0},
      {{10, 10, 0, 1000}, noSteps, PrecisionNotice::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.move.x << " " << c.move.z << " F" << c.move.feed);
    std::vector<PrecisionNotice> notices;
    const double t = runMove(c.move, c.settings, &notices).seconds;
    EXPECT_TRUE(std::isfinite(t));
    EXPECT_GE(t, 0);
    if (c.seconds > 0) {
      EXPECT_NEAR(t, c.seconds, c.seconds * 1e-3);
    }
    if (c.notice != PrecisionNotice::kNone) {
      ASSERT_EQ(notices.size(), 1u);  // one for the line, the gravest
      EXPECT_EQ(notices[0], c.notice);
    }
  }
}

// Where the firmware's arithmetic holds, a longer move never takes less
// time; where it does not, the move is noticed and its time still grows
// (the firmware's own rounding of the distance kept, the rest exact).
// Rapids between positions tens of kilometres apart on either side of the
// origin: the positions stay within a billion steps, so the step count of
// the move between them fits its 32 bits (under the sanitizers an overflow
// there fails the run).
TEST(MotionPlanner, MovesBetweenFarPositionsKeepTheirStepCount) {
  for (const double far : {3e7, 1e12, 1e300}) {
    MotionPlanner p;
    const double a[3] = {-far, 0, 0}, b[3] = {far, 0, 0};
    MoveKind rapid;
    rapid.rapid = true;
    EXPECT_TRUE(p.planLine(a, 0, rapid));
    EXPECT_TRUE(p.planLine(b, 0, rapid));
    const double t = p.finish().seconds;
    EXPECT_TRUE(std::isfinite(t)) << far;
    // 2e9 steps of 80 per mm at 10000 mm/min, at the least.
    EXPECT_GE(t, 2e9 / 80 / 10000 * 60) << far;
  }
}

TEST(MotionPlanner, LongMovesTakeLongerThanShorterOnes) {
  for (const double feed : {100.0, 1000.0, 10000.0}) {
    double before = 0;
    for (double x = 100; x <= 2e7; x *= 1.7) {
      std::vector<PrecisionNotice> notices;
      const double t = runMove({x, 0, 0, feed}, MachineSettings(), &notices).seconds;
      SCOPED_TRACE(testing::Message() << "X" << x << " F" << feed << ": " << t);
      if (notices.empty()) {
        EXPECT_GE(t, before);
        EXPECT_NEAR(t, x / feed * 60, x / feed * 60 * 0.06 + 1);
      }
      EXPECT_GE(t, before * 0.9);  // the firmware's own rounding of float distances, no more
      before = t;
    }
  }
}

// Cruises timed in batches against the same cut one segment at a time: the
// steps are the same, their rate that of the segments, so the times differ
// by parts in a hundred thousand at most (the segments' own periods round
// up by a tick now and then where the batch's do not).
TEST(MotionPlanner, BatchesAgreeWithSegmentsCutOneByOne) {
  MachineSettings fine;
  fine.stepsPerMm[0] = 250;
  fine.maxRate[0] = 6000;
  const struct {
    Move move;
    const MachineSettings* settings;
    bool underBudget;  // cut one by one with the usual budgets too
  } cases[] = {
      // Under 65,536 segments (11 minutes) a line is cut one by one.
      {{2000, 0, 0, 6000}, nullptr, true},   {{50000, 0, 0, 3000}, nullptr, false},
      {{123456, 0, 0, 777}, nullptr, false}, {{30000, 40000, 0, 9000}, nullptr, true},
      {{5000, 0, 0, 6000}, &fine, true},     {{20000, 0, 0, 100}, nullptr, false},
      {{1000, 0, 0, 10}, nullptr, false},    {{200000, 0, 0, 100}, nullptr, false},
  };
  for (const auto& c : cases) {
    const MachineSettings& s = c.settings ? *c.settings : MachineSettings();
    SCOPED_TRACE(testing::Message() << "X" << c.move.x << " Y" << c.move.y << " F" << c.move.feed);
    const double one = runMove(c.move, s, nullptr, UINT64_MAX, UINT64_MAX).seconds;
    const double batched = runMove(c.move, s, nullptr, 0, UINT64_MAX).seconds;
    EXPECT_NEAR(batched, one, one * 5e-5);
    if (c.underBudget) {
      EXPECT_EQ(runMove(c.move, s, nullptr).seconds, one);
    }
  }
}

// The chords of a slow arc of huge radius share their line's budget: past it
// the cruises go in batches and the rest in closed form, and the time stays
// that of the arc's length at its feed.
TEST(MotionPlanner, HugeArcsEndNearTheirLength) {
  MotionPlanner p;
  const double start[3] = {0, 0, 0}, offset[2] = {1e6, 0};
  FirmwareArc arc(start, start, offset, 1e6, true, 0.002);
  double point[3];
  while (arc.next(point)) p.planLine(point, 100, MoveKind(), 2);
  const double t = p.finish().seconds;
  const double minutes = 2 * 3.14159265358979 * 1e6 / 100;
  EXPECT_NEAR(t, minutes * 60, minutes * 60 * 0.01);
}

// A stopped call: the planner drops what it holds and ends whatever its
// loop, also inside a move that would take forever.
TEST(MotionPlanner, TheStopFlagEndsEveryLoop) {
  std::atomic<bool> stop{false};
  MachineSettings crawl;
  crawl.acceleration[0] = 1e-12;
  MotionPlanner p(crawl);
  p.watch(&stop);
  for (int i = 1; i <= 20; ++i) {
    const double target[3] = {i * 1000.0, 0, 0};
    if (i == 18) stop = true;
    EXPECT_EQ(p.planLine(target, 1, MoveKind(), i), i < 18) << i;
  }
  EXPECT_TRUE(p.stopped());
  p.planSync();
  p.planDwell(1);
  EXPECT_TRUE(std::isfinite(p.finish().seconds));
}
