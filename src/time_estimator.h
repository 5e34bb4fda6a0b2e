// The move step: times moves (queued runs between corners with acceleration,
// or per move at constant speed), widens the drawn bounds of burning moves and
// moves the current position.
#pragma once

#include <cstddef>

#include "preview_renderer.h"

// The most points the move queue holds. A run that grows past it without a
// queue check is timed ahead as it streams, with the settings in force then;
// a shorter queue is timed whole when a check times it, as before.
constexpr size_t kMaxQueuedPoints = 4096;

// One move with motion number n (0, 1 or 25) to (x, y, z); the closing call of
// a job passes flushMoves to time what is still queued.
void recordMove(PreviewRenderer& r, int n, double x, double y, double z, double feed, double power,
                bool moved, bool flushMoves);

// Time to travel length L from rest to rest at cruise speed V with acceleration a.
double profileTime(double L, double V, double a);
