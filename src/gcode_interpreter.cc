#include "gcode_interpreter.h"

#include <cmath>

#include "burn_dispatch.h"
#include "time_estimator.h"

namespace {

// What a line decided, before anything is committed to the renderer.
struct LineDecision {
  char letter = 0;    // 'g', 'm' or the repeated letter
  int8_t number = 0;  // command number
  double x = 0, y = 0, z = 0, feed = 0, power = 0;
  bool moved = false;
};

bool isMove(int8_t n) { return n == 0 || n == 1 || n == 2 || n == 3 || n == 25; }

// A coordinate word for the target axis: relative to the current position, or
// absolute and unsigned while autoAbs is set.
double coordinate(const PreviewRenderer& r, double v, bool onY) {
  if (!r.absoluteMode) return v + (onY ? r.currentY : r.currentX);
  return r.autoAbs ? std::fabs(v) : v;
}

// Reads the move words of a G0/G1/G2/G3/G25 line into the decision.
void readMoveWords(PreviewRenderer& r, const LineWords& w, LineDecision& d) {
  RenderConfig& c = r.config;
  if (w.has('x')) {
    double v = coordinate(r, readNumber(w.text('x')), c.swapXY);
    (c.swapXY ? d.y : d.x) = v;
  }
  if (w.has('y')) {
    double v = coordinate(r, readNumber(w.text('y')), !c.swapXY);
    (c.swapXY ? d.x : d.y) = v;
  }
  if (w.has('z')) {
    d.z = readNumber(w.text('z')) + (r.absoluteMode ? 0.0 : r.currentZ);
  }
  if (w.has('u')) {
    double u = readNumber(w.text('u')) / c.rotateMode;
    if (c.axis[0] == 'u') {
      d.x = u + (r.absoluteMode ? 0.0 : r.currentX);
    } else if (c.axis[1] == 'u') {
      d.y = u + (r.absoluteMode ? 0.0 : r.currentY);
    }
    if (c.r7Mode) c.uMoveTime = (d.number == 25) ? 0.6 : 0.015;
  }
  if (w.has('s')) {
    const double s = readNumber(w.text('s'));
    d.power = s < 1000.0 ? s : 1000.0;
    r.currentPower = d.power;
  }
  if (w.has('v')) {
    d.power = readNumber(w.text('v'));
    r.currentPower = d.power < 0 ? 0.0 : 1000.0;
  }
  // Arcs are previewed as straight moves to their end point.
  if (d.number == 2 || d.number == 3) d.number = 1;
  if (w.has('f')) d.feed = readNumber(w.text('f'));
  if (w.has('t')) {
    double t = readNumber(w.text('t'));
    d.feed = 200000.0 / t;
    c.dotTimingMode = true;
    c.dotTime = t / 100000.0;
  }
  d.moved = w.has('x') || w.has('y') || w.has('u');
}

// The drawing step of a G line, after the move has been recorded.
void drawStep(PreviewRenderer& r, const LineDecision& d) {
  const RenderConfig& c = r.config;
  switch (d.number) {
    case 0:
      r.lastCommandNumber = 0;
      r.penX = r.currentX;
      r.penY = r.currentY;
      break;
    case 1: {
      // A new run of segments starts at the line's start when the power changed
      // (NaN compares unequal to everything, so it always restarts).
      if (r.lastCommandNumber != 1 || !(r.penPower == r.currentPower)) {
        r.lastCommandNumber = 1;
        r.penPower = r.currentPower;
        r.penX = r.lastX;
        r.penY = r.lastY;
      }
      if (r.currentPower > 0 && !c.fastDetectBounds && r.imageData) {
        burnSegment(r, r.penX, r.penY, r.currentX, r.currentY, r.currentPower, d.feed);
      }
      r.penX = r.currentX;
      r.penY = r.currentY;
      break;
    }
    case 25: {
      if (!(r.currentPower == 0) && !c.fastDetectBounds && r.imageData) {
        const double cx = r.currentX - c.offset.x + c.margin;
        const double cy = r.currentY - c.offset.y + c.margin;
        burnDot(r, cx, cy, r.currentPower, d.feed);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

void interpretWords(PreviewRenderer& r, LineWords& words) {
  // Read and decide: which command the line carries out.
  LineDecision d;
  if (words.has('g')) {
    d.letter = 'g';
    d.number = readCommandNumber(words.text('g'));
  } else if (words.has('m')) {
    d.letter = 'm';
    d.number = readCommandNumber(words.text('m'));
  } else {
    d.letter = r.lastCommandLetter;
    d.number = r.lastCommandNumber;
  }

  r.lastX = r.currentX;
  r.lastY = r.currentY;
  d.x = r.currentX;
  d.y = r.currentY;
  d.z = r.currentZ;
  d.power = r.currentPower;
  d.feed = d.number == 0 ? r.feedRates[0] : r.feedRates[1];

  // Act.
  if (d.letter == 'g') {
    if (!r.config.knifeTestMode) {
      if (isMove(d.number)) {
        readMoveWords(r, words, d);
        recordMove(r, d.number, d.x, d.y, d.z, d.feed, d.power, d.moved, false);
      } else {
        r.lastCommandNumber = d.number;
        if (d.number == 90) {
          r.absoluteMode = true;
        } else if (d.number == 91) {
          r.absoluteMode = false;
        } else if (d.number == 92) {
          r.currentX = words.has('x') ? readNumber(words.text('x')) : 0.0;
          r.currentY = words.has('y') ? readNumber(words.text('y')) : 0.0;
        }
      }
    }
    r.lastCommandLetter = 'g';
    words.clear();
    drawStep(r, d);
    return;
  }
  if (d.letter == 'm' && d.number == 3) {
    if (words.has('f')) r.feedRates[1] = readNumber(words.text('f'));
    if (words.has('s')) r.currentPower = readNumber(words.text('s'));
  }
  r.lastCommandLetter = d.letter;
  words.clear();
}
