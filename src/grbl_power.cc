/*
 * Weighs a job's burns from the first pass's findings, then picks the matching bounds or explains
 * an empty drawing.
 */
#include "grbl_power.h"

GrblPower decideGrblPower(const GrblJobTraits& t, double maxPowerOption) {
  GrblPower p;
  p.fanLaser = !t.turnsLaserOn && t.usesFan && !t.extrudes;
  // One S above 0, even on a rapid, rules this out.
  p.onOff = !p.fanLaser && t.turnsLaserOn && t.largestS == 0;
  const double largest = p.fanLaser ? t.largestFanBurn : t.largestBurnS;
  // With neither option nor $30, a largest S of 600 gives 600; with none, the default 1000 avoids
  // division by zero.
  if (maxPowerOption > 0) {
    p.fullPower = maxPowerOption;
  } else if (t.setting30 > 0) {
    p.fullPower = t.setting30;
  } else if (largest > 0) {
    p.fullPower = largest;
  }
  return p;
}

const Bounds& grblDrawnBounds(const GrblJobTraits& t, const GrblPower& p) {
  if (p.fanLaser) return t.fanBounds;
  return p.onOff ? t.onBounds : t.burnBounds;
}

const char* grblNothingDrawnReason(const GrblJobTraits& t, const GrblPower& p) {
  if (p.fanLaser) {
    if (!t.movesWhileFanOn) return "only rapid moves (G0) while M106 has the laser on";
    return "the M106 power is 0 on every move";
  }
  if (!t.turnsLaserOn) {
    // Extrusion keeps fanLaser false, so a job with M106 can still land here.
    if (t.usesFan && t.extrudes) {
      return "the laser is never turned on (no M3 or M4); with extrusion (E) words this reads "
             "as a 3D print, whose M106 is a part fan";
    }
    return "the laser is never turned on (no M3 or M4)";
  }
  if (!t.movesWhileOn) return "only rapid moves (G0) while the laser is on (M3 or M4)";
  return "the power is 0 throughout: every move with the laser on has S0";
}
