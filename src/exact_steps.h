// Where a segment's walk puts its footprints, found many steps at a time: the
// walk moves by repeated floating-point addition (p = p + step, rounded to
// nearest, ties to even), and these give its positions exactly as the
// step-by-step loop does, without taking every step.
#pragma once

#include <cstdint>

// The walk steps first, first + 1, ..., last; empty when first > last.
struct StepRange {
  uint64_t first = 1;
  uint64_t last = 0;
  bool empty() const { return first > last; }
};

// The position after k steps from start, the same to the bit as k additions
// of step one after the other. Takes time in the number of binades the walk
// crosses, not in k.
double positionAfterSteps(double start, double step, uint64_t k);

// The steps k of [kFrom, kTo] whose position (as positionAfterSteps gives it)
// lies in [lo, hi]. The positions only move one way, so these form one run.
StepRange stepsWithin(double start, double step, double lo, double hi, uint64_t kFrom,
                      uint64_t kTo);
