// The seam between a reading and the timing of its moves: a move, a dwell, a
// full stop and the end of the job, whichever model times them; and the one
// place where a move carries the position and widens the drawn bounds.
#pragma once

#include <atomic>
#include <cstdint>

#include "motion_planner.h"
#include "preview_renderer.h"

// One move as a reading hands it on.
struct TimedMove {
  int8_t motion = 0;           // 0 rapid, 1 work move, 25 a dot of the native reading
  double to[3] = {0, 0, 0};    // end point, machine coordinates
  double feed = 0.0;           // as the estimate times it (a rapid at the reading's rapid feed)
  double power = 0.0;          // the burn's power; 0 for none
  bool moved = true;           // the line named an axis (a native line without one is timed too)
  double planFeed = 0.0;       // as the firmware's planner takes it: moves per minute under G93
  bool inverseTime = false;    // G93
  bool constantLaser = false;  // M3 is on
  int32_t line = -1;           // the line of the file, for the planner's notices
  // The axes do not move: the firmware drops the move from its buffer, though
  // its planner still sees it (under M3 in laser mode it stops motion there).
  // A dropped move carries no position and widens no bounds.
  bool dropped = false;
};

class Timing {
 public:
  virtual ~Timing() = default;

  // A move: timed, then the position carried to its end and the drawn bounds
  // widened by it when it burns.
  void move(PreviewRenderer& r, const TimedMove& m) {
    time(r, m);
    if (!m.dropped) commitMove(r, m);
  }
  // Times a move without committing it: for a reading whose own first pass
  // keeps the position.
  virtual void time(PreviewRenderer& r, const TimedMove& m) = 0;
  // A dwell of so many seconds (G4 P).
  virtual void dwell(PreviewRenderer& r, double seconds) = 0;
  // The machine runs what it holds to rest before the next move.
  virtual void fullStop() {}
  // The end of the job: what is still waiting is timed into r.totalTime.
  virtual void finish(PreviewRenderer& r) = 0;

  // What a timing that models the machine's firmware offers beside: the
  // settings it runs with (which `$n=v` lines change at rest; null for a
  // timing without them), whether the machine is moving, its notices of
  // moves beyond its precision, whether the call's stop ended it, and its
  // full stops once finished.
  virtual MachineSettings* machine() { return nullptr; }
  virtual bool moving() const { return false; }
  virtual bool takeNotice(PlannerNotice&) { return false; }
  virtual bool stopped() const { return false; }
  virtual bool firmware() const { return false; }
  virtual int64_t fullStops() const { return 0; }
  // The call's stop flag, for a timing whose loops run long.
  virtual void watch(const std::atomic<bool>*) {}

  // The position carried to a move's end, and the drawn bounds widened by
  // it when it is a burning work move that named an axis.
  static void commitMove(PreviewRenderer& r, const TimedMove& m) {
    if (m.moved && m.motion != 0 && m.power > 0) {
      widenBounds(r.bounds, r.currentX, r.currentY, m.to[0], m.to[1]);
    }
    placeAt(r, m.to[0], m.to[1]);
    r.lastCommandNumber = m.motion;
  }
  // The position set without a move (G92 of the native reading).
  static void placeAt(PreviewRenderer& r, double x, double y) {
    r.currentX = x;
    r.currentY = y;
  }
};

// No timing: a first pass, or a run that gathers the drawn bounds alone.
class NoTiming final : public Timing {
 public:
  void time(PreviewRenderer&, const TimedMove&) override {}
  void dwell(PreviewRenderer&, double) override {}
  void finish(PreviewRenderer&) override {}
};
