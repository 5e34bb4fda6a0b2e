// How the standard reading weighs a job's burns: what its first pass finds
// (the laser's commands, the largest S, where it burns), the full power
// decided from that, and why a job that burns nothing draws nothing.
#pragma once

#include <cmath>

#include "preview_renderer.h"

// The bounds before anything burns: empty on every side, past every
// coordinate, in the first pass and in the drawing pass (see begin()).
inline constexpr Bounds kNothingBurned{HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};

// What a first pass over a job finds out for the second.
struct GrblJobTraits {
  bool turnsLaserOn = false;    // an M3 or M4 word
  bool usesFan = false;         // an M106 or M107 word
  bool extrudes = false;        // an E word: a 3D print, whose M106 is a part fan
  double setting30 = 0.0;       // the last $30=N, 0 when the job sets none
  double largestS = 0.0;        // the largest S word taken
  double largestBurnS = 0.0;    // the largest S of a burning move under M3/M4
  double largestFanBurn = 0.0;  // the largest M106 power of a move that burns with it
  // Where the second pass will burn, by how the burns are weighed: planar
  // G1/G2/G3 moves under M3/M4 with S above 0; the same whatever their S (a
  // laser that knows no power); and those while an M106 power is above 0.
  Bounds burnBounds = kNothingBurned, onBounds = kNothingBurned, fanBounds = kNothingBurned;
  bool movesWhileOn = false;     // a planar move under M3/M4
  bool movesWhileFanOn = false;  // a planar move while an M106 power is above 0
};

// How the burns of a job are weighed.
struct GrblPower {
  double fullPower = 1000.0;  // the S (or M106 power) that burns black
  bool fanLaser = false;      // M106/M107 switch the laser and set its power
  bool onOff = false;         // the laser knows no power: every burn is at full power
};

// Full power: the maxPower option when above 0, else the job's $30, else the
// largest S of its burning moves.
GrblPower decideGrblPower(const GrblJobTraits& traits, double maxPowerOption);

// The drawn bounds the second pass will find, as the first pass saw them.
const Bounds& grblDrawnBounds(const GrblJobTraits& traits, const GrblPower& power);

// Why a job whose drawn bounds are empty burns nothing, for a message:
// "the laser is never turned on (no M3 or M4)" and the like.
const char* grblNothingDrawnReason(const GrblJobTraits& traits, const GrblPower& power);
