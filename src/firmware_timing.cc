/*
 * Hands moves to the planner and takes its totals at the end.
 */
#include "firmware_timing.h"

void FirmwareTiming::time(PreviewRenderer&, const TimedMove& m) {
  MoveKind kind;
  kind.rapid = m.motion == 0;
  // A rapid is never planned in inverse time, whatever m says.
  kind.inverseTime = m.inverseTime && m.motion != 0;
  kind.constantLaser = m.constantLaser;
  planner_.planLine(m.to, m.planFeed, kind, m.line);
}

void FirmwareTiming::finish(PreviewRenderer& r) {
  const PlannedTime t = planner_.finish();
  r.totalTime = t.seconds;
  fullStops_ = t.fullStops;
}
