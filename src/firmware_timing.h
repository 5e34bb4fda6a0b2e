// The firmware timing: a job's moves, dwells and full stops run through the
// machine's own planner and stepper model, for the time the firmware takes.
#pragma once

#include "motion_planner.h"
#include "timing.h"

class FirmwareTiming final : public Timing {
 public:
  explicit FirmwareTiming(const MachineSettings& settings) : planner_(settings) {}

  // Every move goes to the planner, a dropped one too.
  void time(PreviewRenderer& r, const TimedMove& m) override;
  void dwell(PreviewRenderer&, double seconds) override { planner_.planDwell(seconds); }
  void fullStop() override { planner_.planSync(); }
  // The planner's total time into r.totalTime, and its count of full stops.
  void finish(PreviewRenderer& r) override;

  MachineSettings* machine() override { return &planner_.settings(); }
  bool moving() const override { return planner_.moving(); }
  bool takeNotice(PlannerNotice& n) override { return planner_.takeNotice(n); }
  bool stopped() const override { return planner_.stopped(); }
  bool firmware() const override { return true; }
  int64_t fullStops() const override { return fullStops_; }
  void watch(const std::atomic<bool>* stop) override { planner_.watch(stop); }

 private:
  MotionPlanner planner_;
  int64_t fullStops_ = 0;
};
