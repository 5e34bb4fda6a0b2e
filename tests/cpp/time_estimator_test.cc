// The move step: queued runs timed between corners with the acceleration
// model, per-move timing, the drawn bounds and the current position.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "preview_renderer.h"
#include "test_support.h"
#include "time_estimator.h"

namespace {

// Checks the move step from outside: moves go in through recordMove, and the tests read back the
// renderer's total time, move queue, bounds, feeds and position. In the default mode a move only
// queues its target, and the time appears in totalTime once a check or the closing flush times the
// queue, so most timing tests flush before comparing. The run table skips the moves and fills the
// queue by hand, to reach feed and acceleration combinations directly. Dot timing and R7 mode
// bypass the queue and add their time move by move. Feeds are per minute while the model works per
// second, so 600 means 10 units/s.
void move(PreviewRenderer& r, int n, double x, double y, double feed, double power,
          bool moved = true, double z = 0.0) {
  recordMove(r, n, x, y, z, feed, power, moved, false);
}

// The zeros are placeholders: with the flush flag set they become neither a position nor a feed,
// though the feed 0 is left behind as the queue feed.
void flush(PreviewRenderer& r) { recordMove(r, 0, 0, 0, 0, 0, 0, false, true); }

// Speeding up and braking together cover V * V / a. A longer path takes L / V + V / a; a shorter
// one never reaches V and takes 2 * sqrt(L / a). For L 10, V 10, a 280 the ramps need 0.357 units,
// so the first form applies and gives 1.0357 s.
TEST(ProfileTime, AccelerateCruiseBrakeOrNot) {
  struct Case {
    double L, V, a, t;
  } cases[] = {
      {10, 10, 280, 10.0 / 10 + 10.0 / 280},
      {5, 20, 20, 1.0},   // 5 <= 400 / 20: 2 x sqrt(5 / 20)
      {30, 20, 20, 2.5},  // 30 / 20 + 20 / 20
      {20, 20, 20, 2.0},  // at the boundary both forms give 2
      {0.01, 10, 280, 2 * std::sqrt(0.01 / 280)},
      {0, 10, 280, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(profileTime(c.L, c.V, c.a), c.t) << c.L << " " << c.V << " " << c.a;
  }
}

// A polyline of n points with unit steps turning by `turn` degrees at every
// vertex, so that each vertex angle is 180 - turn.
std::vector<QueuedPoint> polyline(int n, double turn) {
  std::vector<QueuedPoint> pts{{0, 0, 0}};
  double x = 0, y = 0;
  for (int i = 1; i < n; ++i) {
    // The i - 1 keeps the first segment along x, so the first turn falls on the second point. 25
    // points give 24 unit segments and 23 vertices.
    double a = turn * (i - 1) * M_PI / 180.0;
    x += std::cos(a);
    y += std::sin(a);
    pts.push_back({x, y, 0});
  }
  return pts;
}

// One queue state and the time its flush must add. Rows are filled by position, so a row that sets
// a late member has to spell out the defaults before it, as in 0, 175, 100 to reach vectorAccel.
struct RunCase {
  std::string name;
  std::vector<QueuedPoint> points;
  // A queueFeed of 0 means none was recorded: the timing then tries feed1, then feed0, and at last
  // a speed of 1 unit/s.
  double queueFeed, queueAccel;
  double t;
  double tolerance = 0;  // 0: equal to a few ulps
  // In degrees. A vertex angle at or above it carries the run on, a smaller one ends it; straight
  // on measures 180 and a reversal 0.
  double threshold = 175;
  double vectorAccel = 280;
  double feed0 = 0, feed1 = 0;
  bool r7 = false;
};

TEST(RunTiming, QueuedRunsOnTheFlush) {
  const std::vector<QueuedPoint> ten{{0, 0, 0}, {10, 0, 0}};
  // clang-format off
  const std::vector<RunCase> cases = {
      {"10 units at 10/s, A 280", ten, 600, 280, 1.0 + 10.0 / 280},
      {"acceleration below 1 falls back to vectorAccel", ten, 600, 0.5, 1.0 + 10.0 / 280},
      {"fallback uses the vectorAccel in force", ten, 600, 0.5, 1.0 + 10.0 / 100, 0, 175, 100},
      {"z only, 5 units", {{0, 0, 0}, {0, 0, 5}}, 600, 280, 1.0},
      {"z only, 30 units", {{0, 0, 0}, {0, 0, 30}}, 600, 280, 2.5},
      {"z only in R7 mode", {{0, 0, 0}, {0, 0, 30}}, 600, 280, 0.0, 0, 175, 280, 0, 0, true},
      {"R7 mode times nothing", ten, 600, 280, 0.0, 0, 175, 280, 0, 0, true},
      {"one point alone", {{3, 4, 0}}, 600, 280, 0.0},
      {"empty queue", {}, 600, 280, 0.0},
      {"no feed anywhere: V = 1", ten, 0, 280, 10.0 + 1.0 / 280},
      {"queue feed 0 takes feedRates[1]", ten, 0, 280, 1.0 + 10.0 / 280, 0, 175, 280, 1200, 600},
      {"then feedRates[0]", ten, 0, 280, 0.5 + 20.0 / 280, 0, 175, 280, 1200, 0},
      {"square: each side a run", {{10, 0, 0}, {10, 10, 0}, {0, 10, 0}, {0, 0, 0}}, 600, 280,
       3 * (1.0 + 10.0 / 280)},
      {"reversal is a corner", {{0, 0, 0}, {10, 0, 0}, {0, 0, 0}}, 600, 280,
       2 * (1.0 + 10.0 / 280)},
      {"straight on is one run", {{0, 0, 0}, {10, 0, 0}, {20, 0, 0}}, 600, 280,
       2.0 + 10.0 / 280},
      {"threshold below 0: the rest is timed after the last segment",
       {{0, 0, 0}, {10, 0, 0}, {20, 0, 0}}, 600, 280, 2.0 + 10.0 / 280, 0, -1},
      {"short segment never reaches speed", {{0, 0, 0}, {0.01, 0, 0}}, 600, 280,
       2 * std::sqrt(0.01 / 280), 1e-9},
      // Segment lengths go through a 32-bit square root.
      {"float square root", {{0, 0, 0}, {1, 1, 0}}, 60, 280,
       static_cast<double>(std::sqrt(2.0f)) + 1.0 / 280},
      // 25 points turning 9.5 degrees: vertex angles 170.5.
      {"curve: a third of the speed, half the acceleration", polyline(25, 9.5), 600, 2500,
       24 / (10.0 / 3) + (10.0 / 3) / 1250, 1e-5, 160},
      {"curve under the default threshold: every vertex a corner", polyline(25, 9.5), 600, 2500,
       24 * (0.1 + 10.0 / 2500), 1e-5},
      {"curve needs more than 20 points", polyline(20, 9.5), 600, 2500, 19 / 10.0 + 10.0 / 2500,
       1e-5, 160},
      {"curve needs an acceleration above 400", polyline(25, 9.5), 600, 400,
       24 / 10.0 + 10.0 / 400, 1e-5, 160},
  };
  // clang-format on
  for (const RunCase& c : cases) {
    // A new renderer for each row, since totalTime accumulates and feeds or modes would leak into
    // the next one.
    PreviewRenderer r;
    r.queue.moveQueue = c.points;
    r.queue.queueFeed = c.queueFeed;
    r.queue.queueAccel = c.queueAccel;
    r.thresholdAngle = c.threshold;
    r.vectorAccel = c.vectorAccel;
    r.feedRates[0] = c.feed0;
    r.feedRates[1] = c.feed1;
    r.config.r7Mode = c.r7;
    flush(r);
    // Rows with a tolerance have lengths that are inexact after the 32-bit square root or after
    // summing sines and cosines, so a comparison within a few ulps would be too strict.
    if (c.tolerance == 0)
      EXPECT_DOUBLE_EQ(r.totalTime, c.t) << c.name;
    else
      EXPECT_NEAR(r.totalTime, c.t, c.tolerance) << c.name;
    EXPECT_TRUE(r.queue.moveQueue.empty()) << c.name;
    // Timing hands the queue the feed of the move that triggered it, which is 0 for a flush. This
    // holds for the empty row too, which began with 600.
    EXPECT_EQ(r.queue.queueFeed, 0.0) << c.name;
  }
}

TEST(MoveQueue, TypicalJob) {
  // G0 X10 Y10, G1 X20 Y10 S500 F3000, G1 X20 Y20, then the closing flush:
  // the feed change empties a queue of one point; the run (20,10)-(20,20) is
  // timed at 50/s with A 280.
  PreviewRenderer r;
  move(r, 0, 10, 10, 0, 0);
  // The check runs before the new point is queued, so (10, 10) is dropped alone, with no segment
  // to time, and (20, 10) opens the next run.
  move(r, 1, 20, 10, 3000, 500);
  EXPECT_EQ(r.totalTime, 0.0);
  EXPECT_EQ(r.queue.queueFeed, 3000.0);
  move(r, 1, 20, 20, 3000, 500);
  EXPECT_EQ(r.queue.moveQueue.size(), 2u);
  flush(r);
  // 3000 per minute is 50/s. The ramps take 2500 / 280 = 8.93 of the 10 units, so full speed is
  // just reached.
  EXPECT_DOUBLE_EQ(r.totalTime, 10.0 / 50 + 50.0 / 280);
  EXPECT_NEAR(r.totalTime, 0.3786, 1e-4);
  // The rapid move did not grow the bounds; the 10 comes from the start point of the first burning
  // move.
  EXPECT_EQ(r.bounds.left, 10.0);
  EXPECT_EQ(r.bounds.top, 10.0);
  EXPECT_EQ(r.bounds.right, 20.0);
  EXPECT_EQ(r.bounds.bottom, 20.0);
}

TEST(MoveQueue, FirstSideOfARunIsNotTimed) {
  PreviewRenderer r;
  move(r, 1, 0, 0, 600, 500);
  move(r, 1, 10, 0, 600, 500);
  // The first move found the queue empty, so no queue feed was recorded; the flush takes 600 from
  // slot 1.
  flush(r);
  EXPECT_DOUBLE_EQ(r.totalTime, 1.0 + 10.0 / 280);

  // A square traced in four moves from (0, 0): three timed sides.
  PreviewRenderer s;
  // The queue holds targets only, not the position before the first one, so the side from (0, 0)
  // to (10, 0) has no starting point there.
  move(s, 1, 10, 0, 600, 500);
  move(s, 1, 10, 10, 600, 500);
  move(s, 1, 0, 10, 600, 500);
  move(s, 1, 0, 0, 600, 500);
  flush(s);
  EXPECT_DOUBLE_EQ(s.totalTime, 3 * (1.0 + 10.0 / 280));
}

TEST(MoveQueue, FeedChangeTimesTheQueueWithTheOldFeed) {
  PreviewRenderer r;
  move(r, 1, 0, 0, 600, 500);
  move(r, 1, 10, 0, 600, 500);
  // This point starts the new queue, so the segment from (10, 0) to (20, 0) belongs to neither run
  // and is not timed.
  move(r, 1, 20, 0, 1200, 500);
  EXPECT_DOUBLE_EQ(r.totalTime, 1.0 + 10.0 / 280);
  EXPECT_EQ(r.queue.queueFeed, 1200.0);
  ASSERT_EQ(r.queue.moveQueue.size(), 1u);
  EXPECT_EQ(r.queue.moveQueue[0].x, 20.0);
  EXPECT_EQ(r.feedRates[1], 1200.0);
  flush(r);
  EXPECT_DOUBLE_EQ(r.totalTime, 1.0 + 10.0 / 280) << "one point left: no time";
}

TEST(MoveQueue, ClassChangeAloneDoesNotTime) {
  PreviewRenderer r;
  move(r, 1, 0, 0, 600, 500);
  move(r, 1, 10, 0, 600, 500);
  // The command change makes a check, but feed 0 equals what slot 0 holds and the queue is short,
  // so the point simply joins it.
  move(r, 0, 20, 0, 0, 0);
  EXPECT_EQ(r.totalTime, 0.0);
  EXPECT_EQ(r.queue.moveQueue.size(), 3u);
  flush(r);
  // One straight run of 20 units; the queue feed 0 falls back to slot 1.
  EXPECT_DOUBLE_EQ(r.totalTime, 2.0 + 10.0 / 280);
}

TEST(MoveQueue, LongQueueIsTimedAtTheNextCheck) {
  for (int points : {2000, 2002}) {
    PreviewRenderer r;
    // Command, feed and power stay the same, so no check interrupts the filling, even past 2000
    // points.
    for (int i = 0; i < points; ++i) move(r, 1, i, 0, 600, 500);
    ASSERT_EQ(r.queue.moveQueue.size(), static_cast<size_t>(points));
    // The size is compared before this point is added, and must exceed 2000: a queue of exactly
    // 2000 stays and grows to 2001.
    move(r, 1, points, 0, 600, 0);  // power 0: a check
    if (points > 2000) {
      EXPECT_DOUBLE_EQ(r.totalTime, (points - 1) / 10.0 + 10.0 / 280);
      EXPECT_EQ(r.queue.moveQueue.size(), 1u);
      EXPECT_EQ(r.queue.queueFeed, 600.0);
    } else {
      EXPECT_EQ(r.totalTime, 0.0);
      EXPECT_EQ(r.queue.moveQueue.size(), 2001u);
    }
  }
}

TEST(MoveQueue, AccelerationOfTheSection) {
  PreviewRenderer r;
  move(r, 1, 1, 0, 600, 500);
  EXPECT_EQ(r.queue.queueAccel, 280.0);
  r.config.isBitmapMode = true;
  // Each queued move overwrites the one acceleration kept for the queue, so a point from the
  // bitmap section changes it for the earlier point as well.
  move(r, 1, 2, 0, 600, 500);
  EXPECT_EQ(r.queue.queueAccel, 2500.0);
}

TEST(MoveStep, FastDetectBoundsTimesNothing) {
  PreviewRenderer r;
  r.config.fastDetectBounds = true;
  move(r, 0, 10, 10, 1200, 0);
  move(r, 1, 20, 10, 3000, 500);
  // With timing on, this feed change would time the queue; here only feeds, position and bounds
  // are kept.
  move(r, 1, 20, 20, 600, 500);
  flush(r);
  EXPECT_EQ(r.totalTime, 0.0);
  EXPECT_TRUE(r.queue.moveQueue.empty());
  EXPECT_EQ(r.currentX, 20.0);
  EXPECT_EQ(r.currentY, 20.0);
  EXPECT_EQ(r.feedRates[0], 1200.0);
  EXPECT_EQ(r.feedRates[1], 600.0);
  EXPECT_EQ(r.bounds.left, 10.0);
  EXPECT_EQ(r.bounds.bottom, 20.0);
}

TEST(MoveStep, Bounds) {
  struct Case {
    const char* name;
    int n;
    double power;
    bool moved;
    bool grows;
  } cases[] = {
      {"burning work move", 1, 500, true, true},
      {"rapid move", 0, 500, true, false},
      {"power 0", 1, 0, true, false},
      {"negative power", 1, -1, true, false},
      {"power not a number", 1, NAN, true, false},
      {"no coordinate on the line", 1, 500, false, false},
      {"dot move", 25, 500, true, true},
  };
  for (const auto& c : cases) {
    PreviewRenderer r;
    // A start away from the origin shows that the start point itself reaches the bounds.
    r.currentX = 2;
    r.currentY = 3;
    move(r, c.n, 10, 5, 600, c.power, c.moved);
    if (c.grows) {
      // The start of the move counts as well as its target.
      EXPECT_EQ(r.bounds.left, 2.0) << c.name;
      EXPECT_EQ(r.bounds.top, 3.0) << c.name;
      EXPECT_EQ(r.bounds.right, 10.0) << c.name;
      EXPECT_EQ(r.bounds.bottom, 5.0) << c.name;
    } else {
      EXPECT_EQ(r.bounds.left, 1e10) << c.name;
      EXPECT_EQ(r.bounds.right, 0.0) << c.name;
    }
    // Position and last command follow the move even when the bounds do not, also for a line
    // without coordinates.
    EXPECT_EQ(r.currentX, 10.0) << c.name;
    EXPECT_EQ(r.currentY, 5.0) << c.name;
    EXPECT_EQ(r.lastCommandNumber, c.n) << c.name;
  }
  // From the origin: the first burning move to (10, 5).
  PreviewRenderer r;
  move(r, 1, 10, 5, 600, 500);
  EXPECT_EQ(r.bounds.left, 0.0);
  EXPECT_EQ(r.bounds.top, 0.0);
  EXPECT_EQ(r.bounds.right, 10.0);
  EXPECT_EQ(r.bounds.bottom, 5.0);
  move(r, 1, -4, 2, 600, 500);
  EXPECT_EQ(r.bounds.left, -4.0);
  EXPECT_EQ(r.bounds.right, 10.0);
}

TEST(MoveStep, FlushLeavesPositionFeedsAndBounds) {
  PreviewRenderer r;
  move(r, 1, 10, 5, 600, 500);
  move(r, 0, 7, 8, 1200, 0);
  flush(r);
  EXPECT_EQ(r.currentX, 7.0);
  EXPECT_EQ(r.currentY, 8.0);
  EXPECT_EQ(r.lastCommandNumber, 0);
  EXPECT_EQ(r.feedRates[0], 1200.0);
  EXPECT_EQ(r.feedRates[1], 600.0);
  EXPECT_EQ(r.bounds.left, 0.0);
  EXPECT_EQ(r.bounds.right, 10.0);
  EXPECT_EQ(r.bounds.bottom, 5.0);
  EXPECT_TRUE(r.queue.moveQueue.empty());

  // The 0 expected above could equally have come from the flush's own command number. Ending on
  // command 1 tells the two apart.
  move(r, 1, 10, 5, 600, 500);
  EXPECT_EQ(r.lastCommandNumber, 1);
  flush(r);
  EXPECT_EQ(r.lastCommandNumber, 1);
}

TEST(PerMoveTiming, ConstantSpeedPlusFixedTime) {
  struct Case {
    const char* name;
    bool dotTiming, r7;
    int n;
    double feed;
    double feed0;  // slot 0 before the move
    // Dot timing adds 2 * dotTime + uMoveTime = 0.022, R7 only uMoveTime. Travel is length over
    // speed without ramps: 5 units at 600 per minute take 0.5 s. Only command 1 reads slot 1, so
    // the dot move with feed 300 travels at slot 0's 1200 and takes 0.25 s, not 1 s.
    double t;
  } cases[] = {
      // (0, 0) to (3, 4): 5 units. dotTime 0.01, uMoveTime 0.002.
      {"dot timing, work move", true, false, 1, 600, 0, 0.022 + 0.5},
      {"dot timing, rapid move uses slot 0", true, false, 0, 1200, 0, 0.022 + 0.25},
      {"dot timing, dot move reads slot 0", true, false, 25, 300, 1200, 0.022 + 0.25},
      {"R7 timing", false, true, 1, 600, 0, 0.002 + 0.5},
      {"dot timing wins over R7", true, true, 1, 600, 0, 0.022 + 0.5},
      // No speed: only the fixed time.
      {"dot timing, feed 0", true, false, 1, 0, 0, 0.022},
      {"R7 timing, feed 0", false, true, 1, 0, 0, 0.002},
      {"dot move with slot 0 empty", true, false, 25, 300, 0, 0.022},
  };
  for (const auto& c : cases) {
    PreviewRenderer r;
    r.config.dotTimingMode = c.dotTiming;
    r.config.r7Mode = c.r7;
    r.config.dotTime = 0.01;
    r.config.uMoveTime = 0.002;
    r.feedRates[0] = c.feed0;
    move(r, c.n, 3, 4, c.feed, 500);
    EXPECT_DOUBLE_EQ(r.totalTime, c.t) << c.name;
    EXPECT_TRUE(std::isfinite(r.totalTime)) << c.name;
    EXPECT_TRUE(r.queue.moveQueue.empty()) << c.name;
    // Nothing was queued, so the closing flush must not count the move a second time.
    flush(r);
    EXPECT_DOUBLE_EQ(r.totalTime, c.t) << c.name;
  }
  // A dot move stores its feed in slot 1.
  PreviewRenderer r;
  r.config.dotTimingMode = true;
  r.feedRates[0] = 1200;
  move(r, 25, 3, 4, 300, 500);
  EXPECT_EQ(r.feedRates[1], 300.0);
  EXPECT_EQ(r.feedRates[0], 1200.0);
}

TEST(PerMoveTiming, ZeroLengthWithoutSpeedAddsOnlyTheFixedTime) {
  PreviewRenderer r;
  r.config.r7Mode = true;
  r.config.uMoveTime = 0.6;
  // No length and no speed would make the travel time 0 / 0, and one NaN would spoil the total for
  // good. Each move must add just 0.6.
  move(r, 25, 0, 0, 0, 500);
  move(r, 25, 0, 0, 0, 500);
  EXPECT_DOUBLE_EQ(r.totalTime, 1.2);
}

}  // namespace
