#include "time_estimator.h"

#include <algorithm>
#include <cmath>

double profileTime(double L, double V, double a) {
  if (L > V * V / a) return L / V + V / a;  // accelerate, cruise, brake
  return 2.0 * std::sqrt(L / a);            // accelerate and brake without cruising
}

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr size_t kQueueLimit = 2000;
// A run timed ahead has more than 20 points whenever a piece of it is timed,
// as the curve rule asks of the whole run.
static_assert(kMaxQueuedPoints > 20, "a piece timed ahead must see the run as long");

// Length of a queued segment as the machine model measures it: the sum of
// squares rounded to a 32-bit float and its root taken in 32-bit precision.
double segmentLength(double dx, double dy, double dz) {
  float sum = static_cast<float>(dx * dx + dy * dy + dz * dz);
  return static_cast<double>(std::sqrt(sum));
}

// atan2(y, x), with the directions along the axes (where a raster job has
// nearly all its vertices) given without the library call: they are the exact
// values atan2 returns there, signed zeros included.
inline double direction(double y, double x) {
  if (y == 0 && x == x) {
    const double a = std::signbit(x) ? kPi : 0.0;
    return std::signbit(y) ? -a : a;
  }
  if (x == 0 && y == y) return std::signbit(y) ? -kPi / 2 : kPi / 2;
  return std::atan2(y, x);
}

// Vertex angle at point i in degrees: 180 straight on, 0 a full reversal.
double vertexAngle(const std::vector<QueuedPoint>& q, size_t i) {
  double t1 = direction(q[i - 1].y - q[i].y, q[i - 1].x - q[i].x);
  double t2 = direction(q[i + 1].y - q[i].y, q[i + 1].x - q[i].x);
  double angle = std::fabs((t1 - t2) * 180.0 / kPi);
  if (angle > 180.0) angle = 360.0 - angle;
  return angle;
}

// Time of the run that ends at a corner (or at the end of the queue).
double runTime(const PreviewRenderer& r, double L, double v, double A, bool zOnly, bool curve) {
  if (r.config.r7Mode || L <= 0) return 0.0;
  if (zOnly) return profileTime(L, 20.0, 20.0);
  double a = A;
  double V = std::max(1.0, v);
  if (curve) {
    a = A * 0.5;
    V = std::max(1.0, v / 3.0);
  }
  if (a < 1) a = r.vectorAccel;
  return profileTime(L, V, a);
}

// What the timing of the queued run reads from the renderer at the moment it
// times: the speed, the acceleration of the last queued point and the run's
// point count.
struct RunSettings {
  double v;
  double A;
  uint64_t k;
};

RunSettings runSettings(const PreviewRenderer& r) {
  const MoveQueue& mq = r.queue;
  double F = mq.queueFeed;
  if (F == 0) {
    if (r.feedRates[1] != 0) {
      F = r.feedRates[1];
    } else if (r.feedRates[0] != 0) {
      F = r.feedRates[0];
    }
  }
  return RunSettings{F / 60.0, mq.queueAccel, mq.droppedPoints + mq.moveQueue.size()};
}

// Times the segments that end at moveQueue[1 .. last] as runs between corners,
// going on from the run length and angle history kept in the queue. With
// runEnds, moveQueue[last] ends the run (its vertex angle is 0); otherwise
// every vertex up to last has its successor queued. The lengths and the run
// times are added in queue order, whatever the pieces, so a run timed ahead
// gives the same sums as the whole run timed at once.
void timeSegments(PreviewRenderer& r, const RunSettings& s, size_t last, bool runEnds) {
  MoveQueue& mq = r.queue;
  const std::vector<QueuedPoint>& q = mq.moveQueue;
  double L = mq.runLength;
  double h1 = mq.angleHistory[0], h2 = mq.angleHistory[1];
  for (size_t i = 1; i <= last; ++i) {
    double dx = q[i - 1].x - q[i].x;
    double dy = q[i - 1].y - q[i].y;
    double dz = q[i - 1].z - q[i].z;
    L += segmentLength(dx, dy, dz);
    double angle = (runEnds && i == last) ? 0.0 : vertexAngle(q, i);
    if (angle >= r.thresholdAngle) {
      h2 = h1;
      // Rounded down; a whole-number cut does it for the usual 0..180 (a full
      // reversal can come out a hair below 0).
      h1 = angle >= 0 ? static_cast<double>(static_cast<int64_t>(angle)) : std::floor(angle);
      continue;
    }
    bool zOnly = dz != 0 && dx == 0 && dy == 0;
    bool curve = h1 == h2 && h1 > 160 && h1 < 179 && s.k > 20 && s.A > 400;
    r.totalTime += runTime(r, L, s.v, s.A, zOnly, curve);
    L = 0.0;
  }
  mq.runLength = L;
  mq.angleHistory[0] = h1;
  mq.angleHistory[1] = h2;
}

// Before a per-move time is added while part of the queued run has been
// timed ahead: in R7 mode the whole run is worth no time, so the total goes
// back to what it was before the run's first piece. Otherwise that part stays
// timed, ahead of the per-move times.
void settleTimedAhead(PreviewRenderer& r) {
  MoveQueue& mq = r.queue;
  if (!mq.canRestoreTime) return;
  if (r.config.r7Mode) r.totalTime = mq.timeBeforeRun;
  mq.canRestoreTime = false;
}

// Times the queued run so far but its last segment, whose end vertex waits for
// the next point, and drops the timed points. Keeps the queue bounded for a run
// that no queue check ends.
void timeAhead(PreviewRenderer& r) {
  MoveQueue& mq = r.queue;
  std::vector<QueuedPoint>& q = mq.moveQueue;
  if (mq.droppedPoints == 0) {
    mq.timeBeforeRun = r.totalTime;
    mq.canRestoreTime = true;
  }
  const size_t n = q.size();
  timeSegments(r, runSettings(r), n - 2, false);
  q[0] = q[n - 2];
  q[1] = q[n - 1];
  q.resize(2);
  mq.droppedPoints += n - 2;
}

// Times what is left of the queued run as runs between corners and empties
// the queue.
void timeQueue(PreviewRenderer& r, double triggerFeed) {
  MoveQueue& mq = r.queue;
  if (mq.canRestoreTime && r.config.r7Mode) r.totalTime = mq.timeBeforeRun;
  const RunSettings s = runSettings(r);
  if (!mq.moveQueue.empty()) timeSegments(r, s, mq.moveQueue.size() - 1, true);
  r.totalTime += runTime(r, mq.runLength, s.v, s.A, false, false);
  mq.queueFeed = triggerFeed;
  mq.moveQueue.clear();
  mq.droppedPoints = 0;
  mq.runLength = 0.0;
  mq.angleHistory[0] = mq.angleHistory[1] = 0.0;
  mq.canRestoreTime = false;
}

// Constant-speed travel time of a move timed on its own; a feed that gives no
// positive speed adds no travel time, so the total stays finite.
double travelTime(const PreviewRenderer& r, int n, double x, double y) {
  double s = (n == 1) ? r.feedRates[1] : r.feedRates[0];
  if (!(s > 0)) return 0.0;
  double dx = x - r.currentX, dy = y - r.currentY;
  double d = std::sqrt(dx * dx + dy * dy);
  return d / (s / 60.0);
}

}  // namespace

void EstimateTiming::time(PreviewRenderer& r, const TimedMove& m) {
  if (m.dropped) return;
  const RenderConfig& c = r.config;
  const int n = m.motion;
  const double x = m.to[0], y = m.to[1], feed = m.feed;
  double& slot = (n == 0) ? r.feedRates[0] : r.feedRates[1];
  MoveQueue& mq = r.queue;
  // A change of motion or feed, or a move of no power, times the run queued
  // so far when it is long enough or the feed changed. A pass that gathers
  // the bounds alone times nothing, but keeps the feeds.
  if (!c.fastDetectBounds && (n != r.lastCommandNumber || feed != slot || m.power == 0)) {
    if (mq.droppedPoints + mq.moveQueue.size() > kQueueLimit ||
        (!mq.moveQueue.empty() && feed != slot)) {
      timeQueue(r, feed);
    }
  }
  slot = feed;
  if (c.fastDetectBounds) return;
  if (c.dotTimingMode) {
    settleTimedAhead(r);
    r.totalTime += 2.0 * c.dotTime + c.uMoveTime;
    r.totalTime += travelTime(r, n, x, y);
  } else if (c.r7Mode) {
    settleTimedAhead(r);
    r.totalTime += c.uMoveTime;
    r.totalTime += travelTime(r, n, x, y);
  } else {
    if (mq.moveQueue.capacity() == 0) mq.moveQueue.reserve(kMaxQueuedPoints + 1);
    mq.moveQueue.push_back(QueuedPoint{x, y, m.to[2]});
    mq.queueAccel = c.isBitmapMode ? r.bitmapAccel : r.vectorAccel;
    if (mq.moveQueue.size() > kMaxQueuedPoints) timeAhead(r);
  }
}

void EstimateTiming::dwell(PreviewRenderer& r, double seconds) {
  if (!r.config.fastDetectBounds) r.totalTime += seconds;
}

void EstimateTiming::finish(PreviewRenderer& r) {
  if (!r.config.fastDetectBounds) timeQueue(r, 0.0);
}
