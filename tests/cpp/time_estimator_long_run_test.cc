// Runs of moves that no queue check ends: the move queue stays bounded while
// they stream, and the estimate is the same to the bit as when every point
// waited in the queue for the check that timed the whole run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "preview_renderer.h"
#include "test_support.h"
#include "time_estimator.h"

namespace {

using test_support::Lcg;

constexpr double kPi = 3.14159265358979323846;

// The move step with no run timed ahead: every queued point waits until a
// check times the whole queue. It keeps its own queue and
// uses the renderer only for the settings and the machine state.
class WholeQueueEstimator {
 public:
  explicit WholeQueueEstimator(PreviewRenderer& r) : r_(r) {}

  void recordMove(int n, double x, double y, double z, double feed, double power, bool flushMoves) {
    const RenderConfig& c = r_.config;
    double& slot = (n == 0) ? r_.feedRates[0] : r_.feedRates[1];
    if (n != r_.lastCommandNumber || feed != slot || power == 0 || flushMoves) {
      if (flushMoves || queue_.size() > 2000 || (!queue_.empty() && feed != slot)) {
        timeQueue(feed);
      }
    }
    if (flushMoves) return;
    slot = feed;
    if (c.dotTimingMode) {
      r_.totalTime += 2.0 * c.dotTime + c.uMoveTime;
      r_.totalTime += travelTime(n, x, y);
    } else if (c.r7Mode) {
      r_.totalTime += c.uMoveTime;
      r_.totalTime += travelTime(n, x, y);
    } else {
      queue_.push_back(QueuedPoint{x, y, z});
      queueAccel_ = c.isBitmapMode ? r_.bitmapAccel : r_.vectorAccel;
    }
    r_.currentX = x;
    r_.currentY = y;
    r_.lastCommandNumber = static_cast<int8_t>(n);
  }

 private:
  double travelTime(int n, double x, double y) const {
    double s = (n == 1) ? r_.feedRates[1] : r_.feedRates[0];
    if (!(s > 0)) return 0.0;
    double dx = x - r_.currentX, dy = y - r_.currentY;
    return std::sqrt(dx * dx + dy * dy) / (s / 60.0);
  }

  double vertexAngle(size_t i) const {
    const auto& q = queue_;
    double t1 = std::atan2(q[i - 1].y - q[i].y, q[i - 1].x - q[i].x);
    double t2 = std::atan2(q[i + 1].y - q[i].y, q[i + 1].x - q[i].x);
    double angle = std::fabs((t1 - t2) * 180.0 / kPi);
    if (angle > 180.0) angle = 360.0 - angle;
    return angle;
  }

  double runTime(double L, double v, double A, bool zOnly, bool curve) const {
    if (r_.config.r7Mode || L <= 0) return 0.0;
    if (zOnly) return profileTime(L, 20.0, 20.0);
    double a = A, V = std::max(1.0, v);
    if (curve) {
      a = A * 0.5;
      V = std::max(1.0, v / 3.0);
    }
    if (a < 1) a = r_.vectorAccel;
    return profileTime(L, V, a);
  }

  void timeQueue(double triggerFeed) {
    const auto& q = queue_;
    double F = queueFeed_;
    if (F == 0) F = r_.feedRates[1] != 0 ? r_.feedRates[1] : r_.feedRates[0];
    const double v = F / 60.0, A = queueAccel_;
    const size_t k = q.size();
    double L = 0.0, h1 = 0.0, h2 = 0.0;
    for (size_t i = 1; i < k; ++i) {
      double dx = q[i - 1].x - q[i].x, dy = q[i - 1].y - q[i].y, dz = q[i - 1].z - q[i].z;
      L += static_cast<double>(std::sqrt(static_cast<float>(dx * dx + dy * dy + dz * dz)));
      double angle = (i < k - 1) ? vertexAngle(i) : 0.0;
      if (angle >= r_.thresholdAngle) {
        h2 = h1;
        h1 = std::floor(angle);
        continue;
      }
      bool zOnly = dz != 0 && dx == 0 && dy == 0;
      bool curve = h1 == h2 && h1 > 160 && h1 < 179 && k > 20 && A > 400;
      r_.totalTime += runTime(L, v, A, zOnly, curve);
      L = 0.0;
    }
    r_.totalTime += runTime(L, v, A, false, false);
    queueFeed_ = triggerFeed;
    queue_.clear();
  }

  PreviewRenderer& r_;
  std::vector<QueuedPoint> queue_;
  double queueFeed_ = 0.0, queueAccel_ = 0.0;
};

uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

std::string exact(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// One job given to the streaming estimate and to the whole-queue reference.
struct Pair {
  PreviewRenderer streamed, whole;
  WholeQueueEstimator reference{whole};

  void move(int n, double x, double y, double z, double feed, double power) {
    recordMove(streamed, n, x, y, z, feed, power, true, false);
    reference.recordMove(n, x, y, z, feed, power, false);
    ASSERT_LE(streamed.queue.moveQueue.size(), kMaxQueuedPoints);
  }
  void finish() {
    recordMove(streamed, 0, 0, 0, 0, 0, 0, false, true);
    reference.recordMove(0, 0, 0, 0, 0, 0, true);
  }
  // A header line or an M3 line: the same change to both.
  template <class Change>
  void set(Change change) {
    change(streamed);
    change(whole);
  }
  bool timedAhead() const { return streamed.queue.droppedPoints > 0; }
};

// How the points of one stretch of moves are laid.
enum class Shape { Corners, Curve, Raster, Straight, ZMoves, Repeats };

// Random jobs: stretches of moves of one command, feed and power (some of
// them several times kMaxQueuedPoints long), ended by a move that makes a
// queue check or not, with the settings the run timing reads changed between
// moves. A change that would reach back into the part of a run already timed
// ahead is left out here (see SettingChangedInARunTimedAhead); any other is
// made anywhere, also in the middle of a long run.
class RandomJob {
 public:
  // Every third job is a raster job: all its stretches are rows.
  RandomJob(uint64_t seed, Pair& p) : g_(seed), p_(p), rasterJob_(seed % 3 == 0) {}

  void run(int stretches) {
    for (int s = 0; s < stretches && !::testing::Test::HasFatalFailure(); ++s) {
      if (g_.below(3) == 0) changeSetting();
      stretch();
      endStretch();
    }
    p_.finish();
  }

 private:
  double uniform(double lo, double hi) { return lo + (hi - lo) * (g_.next() / 4294967296.0); }

  void stretch() {
    const bool longRun = g_.below(4) == 0;
    const int length = longRun
                           ? static_cast<int>(kMaxQueuedPoints) * (1 + g_.below(3)) + g_.below(3000)
                           : 1 + g_.below(60);
    const Shape shape = rasterJob_ ? Shape::Raster : static_cast<Shape>(g_.below(6));
    if (shape != Shape::Raster) runIsRaster_ = false;
    const double step = uniform(0.05, 3);
    const double turn = (g_.below(2) ? 1 : -1) * (g_.below(2) ? 9.5 : uniform(0.5, 25));
    const double pitch = 0.25 * (1 + g_.below(4));
    const int rowSteps = 1 + g_.below(12);
    for (int i = 0; i < length && !::testing::Test::HasFatalFailure(); ++i) {
      if (g_.below(1500) == 0) changeSetting();
      switch (shape) {
        case Shape::Corners:
          x_ = uniform(0, 100);
          y_ = uniform(0, 100);
          break;
        case Shape::Curve:
          heading_ += turn * kPi / 180;
          x_ += step * std::cos(heading_);
          y_ += step * std::sin(heading_);
          break;
        case Shape::Raster:
          // Rows along x, stepping along y at each end, sometimes turning back
          // on the spot: vertex angles 180, 90 and 0.
          if (++rowStep_ > rowSteps) {
            rowStep_ = 0;
            if (g_.below(2)) y_ += pitch;
            dir_ = -dir_;
          } else {
            x_ += dir_ * pitch;
          }
          break;
        case Shape::Straight:
          x_ += step * std::cos(heading_);
          y_ += step * std::sin(heading_);
          break;
        case Shape::ZMoves:
          if (g_.below(3) == 0) {
            z_ += uniform(-30, 30);
          } else {
            x_ += uniform(-2, 2);
          }
          break;
        case Shape::Repeats:
          if (g_.below(4) == 0) x_ = uniform(0, 10);
          break;
      }
      p_.move(n_, x_, y_, z_, feed_, power_);
    }
  }

  // The line after a stretch: a queue check or not.
  void endStretch() {
    switch (g_.below(6)) {
      case 0:  // power 0: a check, timed only past 2000 points
        p_.move(n_, x_ + 1, y_, z_, feed_, 0);
        break;
      case 1:  // a new feed: the queue is timed
        feed_ = g_.below(5) == 0 ? 0 : 60 * (1 + g_.below(100));
        p_.move(n_, x_, y_ + 1, z_, feed_, power_);
        break;
      case 2: {  // another motion class at the feed of its slot: a check alone
        n_ = n_ == 0 ? 1 : 0;
        feed_ = p_.streamed.feedRates[n_ == 0 ? 0 : 1];
        p_.move(n_, x_, y_, z_, feed_, power_);
        break;
      }
      case 3:  // a new power, not 0: no check
        power_ = 1 + g_.below(1000);
        break;
      default:  // the next stretch goes on with the run
        break;
    }
    if (p_.streamed.queue.moveQueue.empty()) runIsRaster_ = true;
  }

  void changeSetting() {
    if (p_.timedAhead()) {
      changeSettingOutsideTheTimedPart();
      return;
    }
    PreviewRenderer& s = p_.streamed;
    switch (g_.below(9)) {
      case 0: {
        const double angles[] = {175, 160, 170.5, 179, 90, 0, -1, 180};
        const double a = angles[g_.below(8)];
        p_.set([a](PreviewRenderer& r) { r.thresholdAngle = a; });
        break;
      }
      case 1: {
        const double accels[] = {280, 1000, 0.5, 450, 3};
        const double a = accels[g_.below(5)];
        p_.set([a](PreviewRenderer& r) { r.vectorAccel = a; });
        break;
      }
      case 2: {
        const double accels[] = {2500, 300, 0.8, 401};
        const double a = accels[g_.below(4)];
        p_.set([a](PreviewRenderer& r) { r.bitmapAccel = a; });
        break;
      }
      case 3:  // the BITMAP and VECTOR markers
        if (s.config.isBitmapMode) {
          p_.set([](PreviewRenderer& r) {
            r.config.isBitmapMode = false;
            r.config.dotTimingMode = false;
          });
        } else {
          p_.set([](PreviewRenderer& r) { r.config.isBitmapMode = true; });
        }
        break;
      case 4: {  // M3 F: slot 1 changes without a check
        const double f = 60.0 * (1 + g_.below(100));
        p_.set([f](PreviewRenderer& r) { r.feedRates[1] = f; });
        break;
      }
      case 5:  // a T word: dot timing from this move on, at the feed the T gives
        dotTiming(g_.below(2) ? p_.streamed.feedRates[1] : 0);
        break;
      default:
        changeSettingOutsideTheTimedPart();
        break;
    }
  }

  // Changes that leave what a run timed ahead has read as it was when its
  // pieces were timed.
  void changeSettingOutsideTheTimedPart() {
    PreviewRenderer& s = p_.streamed;
    switch (g_.below(7)) {
      case 0:
        // The R7 marker, now and then: the whole queued run is worth no time.
        if (g_.below(40) == 0) p_.set([](PreviewRenderer& r) { r.config.r7Mode = true; });
        break;
      case 1:
        if (!s.config.isBitmapMode) {
          const double a = uniform(0.5, 3000);
          p_.set([a](PreviewRenderer& r) { r.bitmapAccel = a; });
        }
        break;
      case 2:
        if (s.config.isBitmapMode && s.bitmapAccel >= 2) {
          const double a = uniform(0.5, 3000);
          p_.set([a](PreviewRenderer& r) { r.vectorAccel = a; });
        }
        break;
      case 3:
        // A raster run's corners stay corners for any threshold above 90.
        if (runIsRaster_ && s.thresholdAngle > 91) {
          const double a = uniform(91, 180);
          p_.set([a](PreviewRenderer& r) { r.thresholdAngle = a; });
        }
        break;
      case 4:
        if (s.queue.queueFeed != 0) {
          const double f = 60.0 * (1 + g_.below(100));
          p_.set([f](PreviewRenderer& r) { r.feedRates[1] = f; });
        }
        break;
      case 5: {
        const double t = uniform(0, 0.1);
        p_.set([t](PreviewRenderer& r) { r.config.uMoveTime = t; });
        break;
      }
      default:
        // A T word whose feed is new to the slot: the check times the queue first.
        dotTiming(0);
        break;
    }
  }

  // A dot move with a T word, and a few more dots after it. With sameFeed 0
  // the T gives a feed other than the one in the dot move's slot.
  void dotTiming(double sameFeed) {
    const double slot = p_.streamed.feedRates[1];
    double t = sameFeed > 0 ? 200000.0 / sameFeed : 5 + g_.below(200);
    if (!(sameFeed > 0) && 200000.0 / t == slot) t += 1;
    p_.set([t](PreviewRenderer& r) {
      r.config.dotTimingMode = true;
      r.config.dotTime = t / 100000.0;
    });
    feed_ = 200000.0 / t;
    for (int i = 0, dots = 1 + g_.below(20); i < dots; ++i) {
      x_ += 0.1;
      p_.move(25, x_, y_, z_, feed_, power_);
    }
    n_ = 25;
    if (g_.below(2)) {  // the VECTOR marker ends it
      p_.set([](PreviewRenderer& r) {
        r.config.isBitmapMode = false;
        r.config.dotTimingMode = false;
      });
    }
  }

  Lcg g_;
  Pair& p_;
  const bool rasterJob_;
  int n_ = 1;
  double feed_ = 600, power_ = 500;
  double x_ = 0, y_ = 0, z_ = 0, heading_ = 0;
  int rowStep_ = 0;
  double dir_ = 1;
  bool runIsRaster_ = true;
};

TEST(LongRun, StreamedEstimateMatchesTimingTheWholeQueue) {
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    Pair p;
    RandomJob(seed, p).run(40);
    ASSERT_FALSE(HasFatalFailure()) << "seed " << seed;
    EXPECT_EQ(bitsOf(p.streamed.totalTime), bitsOf(p.whole.totalTime))
        << "seed " << seed << ": " << exact(p.streamed.totalTime) << " vs "
        << exact(p.whole.totalTime);
    EXPECT_TRUE(std::isfinite(p.streamed.totalTime)) << "seed " << seed;
  }
}

// A million moves of one command, feed and power: the queue stays within its
// bound, the points are timed as they come, and the total is the reference's.
TEST(LongRun, QueueStaysBoundedOverAMillionMoves) {
  Pair p;
  const double pattern[][2] = {{1, 0}, {2, 0.02}, {3, 0.05}, {3, 2}, {1.5, 2.1}, {0, 1}, {0, 0}};
  p.move(1, 0, 0, 0, 3000, 500);
  for (int i = 0; i < 1000000; ++i) {
    const auto& pt = pattern[i % 7];
    p.move(1, pt[0], pt[1], 0, 3000, 500);
  }
  EXPECT_LE(p.streamed.queue.moveQueue.capacity(), kMaxQueuedPoints + 1);
  EXPECT_EQ(p.streamed.queue.droppedPoints + p.streamed.queue.moveQueue.size(), 1000001u);
  EXPECT_GT(p.streamed.totalTime, 0.0) << "timed as it streams";
  p.finish();
  EXPECT_EQ(bitsOf(p.streamed.totalTime), bitsOf(p.whole.totalTime))
      << exact(p.streamed.totalTime) << " vs " << exact(p.whole.totalTime);
  EXPECT_TRUE(p.streamed.queue.moveQueue.empty());
  EXPECT_EQ(p.streamed.queue.droppedPoints, 0u);
}

// A gentle curve timed by the curve rule, which asks for a run of more than 20
// points: ended just after a piece was timed ahead, the few points left
// still belong to a long run.
TEST(LongRun, CurveEndingJustAfterAPiece) {
  const int piece = static_cast<int>(kMaxQueuedPoints);
  for (int points : {piece + 1, piece + 2, piece + 3, piece + 10, piece + 21, 2 * piece + 5}) {
    Pair p;
    p.set([](PreviewRenderer& r) {
      r.config.isBitmapMode = true;
      r.thresholdAngle = 160;
    });
    double x = 0, y = 0, heading = 0;
    for (int i = 0; i < points; ++i) {
      heading += 9.5 * kPi / 180;
      x += std::cos(heading);
      y += std::sin(heading);
      p.move(1, x, y, 0, 600, 500);
    }
    p.finish();
    EXPECT_EQ(bitsOf(p.streamed.totalTime), bitsOf(p.whole.totalTime))
        << points << " points: " << exact(p.streamed.totalTime) << " vs "
        << exact(p.whole.totalTime);
  }
}

// The check that times a queue of more than 2000 points counts the whole run,
// also the part timed ahead.
TEST(LongRun, CheckCountsThePointsTimedAhead) {
  Pair p;
  for (int i = 0; i <= static_cast<int>(kMaxQueuedPoints) + 10; ++i) {
    p.move(1, i % 2 ? 10 : 0, 0, 0, 600, 500);
  }
  ASSERT_TRUE(p.timedAhead());
  ASSERT_LT(p.streamed.queue.moveQueue.size(), 2000u);
  p.move(0, 5, 5, 0, 0, 0);  // a class change at the slot's feed: a check alone
  EXPECT_EQ(p.streamed.queue.moveQueue.size(), 1u);
  EXPECT_EQ(bitsOf(p.streamed.totalTime), bitsOf(p.whole.totalTime));
  p.finish();
  EXPECT_EQ(bitsOf(p.streamed.totalTime), bitsOf(p.whole.totalTime));
}

// The R7 marker met in a run timed ahead: the run is worth no time, and the
// moves timed one by one after the marker count from the total before it.
TEST(LongRun, R7MarkerInARunTimedAhead) {
  enum After { SameFeed, NewFeed, DotsAtTheSameFeed };
  for (After after : {SameFeed, NewFeed, DotsAtTheSameFeed}) {
    Pair p;
    p.set([](PreviewRenderer& r) { r.totalTime = 7.25; });
    for (int i = 0; i < 3 * static_cast<int>(kMaxQueuedPoints); ++i) {
      p.move(1, i % 2 ? 10 : 0, i % 3, 0, 600, 500);
    }
    ASSERT_GT(p.streamed.totalTime, 7.25);
    p.set([after](PreviewRenderer& r) {
      r.config.r7Mode = true;
      r.config.uMoveTime = 0.015;
      // A T word whose feed, 200000 / T, is the slot's: no check.
      if (after == DotsAtTheSameFeed) {
        r.config.dotTimingMode = true;
        r.config.dotTime = (200000.0 / 600) / 100000.0;
      }
    });
    // A new feed makes a check that times the queue; the same feed does not.
    const double feed = after == NewFeed ? 1200 : 600;
    p.move(1, 0, 0, 0, feed, 500);
    p.move(1, 3, 4, 0, feed, 500);
    p.finish();
    EXPECT_EQ(bitsOf(p.streamed.totalTime), bitsOf(p.whole.totalTime))
        << after << ": " << exact(p.streamed.totalTime) << " vs " << exact(p.whole.totalTime);
  }
}

// A setting the run timing reads, changed by a header line while a run is
// timed ahead: the part already timed keeps the setting it was timed with,
// the rest of the run takes the new one (timing the whole queue at its
// check would apply the new setting to the whole run). A back-and-forth run of
// 10-unit segments: every segment is a run of its own, 1.0357 s at
// acceleration 280, 1.01 s at 1000.
TEST(LongRun, SettingChangedInARunTimedAhead) {
  const int before = 3 * static_cast<int>(kMaxQueuedPoints), after = 1000;
  PreviewRenderer r;
  for (int i = 0; i < before; ++i) recordMove(r, 1, i % 2 ? 10 : 0, 0, 0, 600, 500, true, false);
  r.vectorAccel = 1000;
  for (int i = before; i < before + after; ++i) {
    recordMove(r, 1, i % 2 ? 10 : 0, 0, 0, 600, 500, true, false);
  }
  recordMove(r, 0, 0, 0, 0, 0, 0, false, true);
  const double slow = 1.0 + 10.0 / 280, fast = 1.0 + 10.0 / 1000;
  const int runs = before + after - 1;  // the first segment leads to the run
  // At most the points still queued when the setting changed take it.
  const int slowRuns = runs - after - static_cast<int>(kMaxQueuedPoints);
  EXPECT_GT(r.totalTime, slowRuns * slow + (runs - slowRuns) * fast - 1e-6);
  EXPECT_LT(r.totalTime, (runs - after) * slow + after * fast + 1e-6);
}

}  // namespace
