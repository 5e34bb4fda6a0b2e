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
double runTime(const PreviewRenderer& r, double L, double v, double A, bool zOnly,
               bool curve) {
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

// Times the queued points as runs between corners and empties the queue.
void timeQueue(PreviewRenderer& r, double triggerFeed) {
  MoveQueue& mq = r.queue;
  const std::vector<QueuedPoint>& q = mq.moveQueue;
  double F = mq.queueFeed;
  if (F == 0) {
    if (r.feedRates[1] != 0) {
      F = r.feedRates[1];
    } else if (r.feedRates[0] != 0) {
      F = r.feedRates[0];
    }
  }
  const double v = F / 60.0;
  const double A = mq.queueAccel;
  const size_t k = q.size();
  double L = 0.0;
  double h1 = 0.0, h2 = 0.0;
  for (size_t i = 1; i < k; ++i) {
    double dx = q[i - 1].x - q[i].x;
    double dy = q[i - 1].y - q[i].y;
    double dz = q[i - 1].z - q[i].z;
    L += segmentLength(dx, dy, dz);
    double angle = (i < k - 1) ? vertexAngle(q, i) : 0.0;
    if (angle >= r.thresholdAngle) {
      h2 = h1;
      // Rounded down; a whole-number cut does it for the usual 0..180 (a full
      // reversal can come out a hair below 0).
      h1 = angle >= 0 ? static_cast<double>(static_cast<int64_t>(angle)) : std::floor(angle);
      continue;
    }
    bool zOnly = dz != 0 && dx == 0 && dy == 0;
    bool curve = h1 == h2 && h1 > 160 && h1 < 179 && k > 20 && A > 400;
    r.totalTime += runTime(r, L, v, A, zOnly, curve);
    L = 0.0;
  }
  r.totalTime += runTime(r, L, v, A, false, false);
  mq.queueFeed = triggerFeed;
  mq.moveQueue.clear();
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

void recordMove(PreviewRenderer& r, int n, double x, double y, double z, double feed,
                double power, bool moved, bool flushMoves) {
  RenderConfig& c = r.config;
  double& slot = (n == 0) ? r.feedRates[0] : r.feedRates[1];
  MoveQueue& mq = r.queue;

  if (!c.fastDetectBounds &&
      (n != r.lastCommandNumber || feed != slot || power == 0 || flushMoves)) {
    if (flushMoves || mq.moveQueue.size() > kQueueLimit ||
        (!mq.moveQueue.empty() && feed != slot)) {
      timeQueue(r, feed);
    }
  }
  if (flushMoves) return;

  slot = feed;
  if (!c.fastDetectBounds) {
    if (c.dotTimingMode) {
      r.totalTime += 2.0 * c.dotTime + c.uMoveTime;
      r.totalTime += travelTime(r, n, x, y);
    } else if (c.r7Mode) {
      r.totalTime += c.uMoveTime;
      r.totalTime += travelTime(r, n, x, y);
    } else {
      mq.moveQueue.push_back(QueuedPoint{x, y, z});
      mq.queueAccel = c.isBitmapMode ? r.bitmapAccel : r.vectorAccel;
    }
  }

  if (moved && n != 0 && power > 0) {
    Bounds& b = r.bounds;
    if (r.currentX < b.left) b.left = r.currentX;
    if (x < b.left) b.left = x;
    if (r.currentX > b.right) b.right = r.currentX;
    if (x > b.right) b.right = x;
    if (r.currentY < b.top) b.top = r.currentY;
    if (y < b.top) b.top = y;
    if (r.currentY > b.bottom) b.bottom = r.currentY;
    if (y > b.bottom) b.bottom = y;
  }

  r.currentX = x;
  r.currentY = y;
  r.lastCommandNumber = static_cast<int8_t>(n);
}
