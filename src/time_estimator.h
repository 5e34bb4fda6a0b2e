// The time estimate: times moves as queued runs between corners with
// acceleration, or per move at constant speed, the way a job of the native
// reading is timed; the standard reading's moves may be timed by it too.
#pragma once

#include <cstddef>

#include "preview_renderer.h"
#include "timing.h"

// The most points the move queue holds. A run that grows past it without a
// queue check is timed ahead as it streams, with the settings in force then;
// a shorter queue is timed whole when a check times it.
constexpr size_t kMaxQueuedPoints = 4096;

// A run that gathers the bounds alone (fastDetectBounds) is timed nothing.
// Its state lives in the renderer: the header lines set its accelerations
// and corner angle, and the move queue holds the run being timed.
class EstimateTiming final : public Timing {
 public:
  // Queues a move (motion 0, 1 or 25), or times it at once in the dot and
  // R7 timings, and times the queued run when the move ends it.
  void time(PreviewRenderer& r, const TimedMove& m) override;
  void dwell(PreviewRenderer& r, double seconds) override;
  // Times what is still queued.
  void finish(PreviewRenderer& r) override;
};

// Time to travel length L from rest to rest at cruise speed V with acceleration a.
double profileTime(double L, double V, double a);
