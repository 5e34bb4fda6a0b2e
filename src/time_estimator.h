// The move step: times moves (queued runs between corners with acceleration,
// or per move at constant speed), widens the drawn bounds of burning moves and
// moves the current position.
#pragma once

#include <vector>

#include "preview_renderer.h"

// One move with motion number n (0, 1 or 25) to (x, y, z); the closing call of
// a job passes flushMoves to time what is still queued.
void recordMove(PreviewRenderer& r, int n, double x, double y, double z, double feed,
                double power, bool moved, bool flushMoves);

// Time to travel length L from rest to rest at cruise speed V with acceleration a.
double profileTime(double L, double V, double a);

// What timing a queue of points needs besides the points, taken when it is timed.
struct QueueTiming {
  double speed;          // feed in units per second
  double accel;          // the queue's acceleration
  double thresholdAngle;  // degrees; a sharper corner ends a run
  double vectorAccel;    // stands in for an acceleration below 1
  bool r7Mode;           // runs take no time
};

// Adds the time of each run of the queued points, corner to corner, to total.
void addQueueTime(const std::vector<QueuedPoint>& q, const QueueTiming& t, double& total);
