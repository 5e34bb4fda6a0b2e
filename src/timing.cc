/*
 * Applies a move's end state to the renderer.
 */
#include "timing.h"

void Timing::commitMove(PreviewRenderer& r, const TimedMove& m) {
  if (m.moved && m.motion != 0 && m.power > 0) {
    // Must precede placeAt, which overwrites the segment's start point.
    widenBounds(r.bounds, r.currentX, r.currentY, m.to[0], m.to[1]);
  }
  placeAt(r, m.to[0], m.to[1]);
  r.lastCommandNumber = m.motion;
}

void Timing::placeAt(PreviewRenderer& r, double x, double y) {
  r.currentX = x;
  r.currentY = y;
}
