#include "native_reading.h"

#include <cmath>

#include "burn_dispatch.h"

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
double coordinate(const PreviewRenderer& r, const NativeMachine& m, double v, bool onY) {
  if (!m.absoluteMode) return v + (onY ? r.currentY : r.currentX);
  return m.autoAbs ? std::fabs(v) : v;
}

// The words of a line as the interpreter asks for them: the words as texts,
// read as they are asked for.
struct TextWords {
  LineWords& w;
  bool has(char letter) const { return w.has(letter); }
  double number(char letter) const { return readNumber(w.text(letter)); }
  int8_t command(char letter) const { return readCommandNumber(w.text(letter)); }
  void clear() { w.clear(); }
};

// The words of a line already read on a cutting thread.
struct ReadWordsView {
  const ReadWords& w;
  bool has(char letter) const { return w.has(letter); }
  double number(char letter) const { return w.number(letter); }
  int8_t command(char letter) const { return w.command(letter); }
  void clear() {}
};

// Reads the move words of a G0/G1/G2/G3/G25 line into the decision.
template <class Words>
void readMoveWords(PreviewRenderer& r, NativeMachine& m, const Words& w, LineDecision& d) {
  RenderConfig& c = r.config;
  if (w.has('x')) {
    double v = coordinate(r, m, w.number('x'), c.swapXY);
    (c.swapXY ? d.y : d.x) = v;
  }
  if (w.has('y')) {
    double v = coordinate(r, m, w.number('y'), !c.swapXY);
    (c.swapXY ? d.x : d.y) = v;
  }
  if (w.has('z')) {
    d.z = w.number('z') + (m.absoluteMode ? 0.0 : m.currentZ);
  }
  if (w.has('u')) {
    double u = w.number('u') / c.rotateMode;
    if (c.axis[0] == 'u') {
      d.x = u + (m.absoluteMode ? 0.0 : r.currentX);
    } else if (c.axis[1] == 'u') {
      d.y = u + (m.absoluteMode ? 0.0 : r.currentY);
    }
    if (c.r7Mode) c.uMoveTime = (d.number == 25) ? 0.6 : 0.015;
  }
  if (w.has('s')) {
    const double s = w.number('s');
    d.power = s < 1000.0 ? s : 1000.0;
    m.currentPower = d.power;
  }
  if (w.has('v')) {
    d.power = w.number('v');
    m.currentPower = d.power < 0 ? 0.0 : 1000.0;
  }
  // Arcs are previewed as straight moves to their end point.
  if (d.number == 2 || d.number == 3) d.number = 1;
  if (w.has('f')) d.feed = w.number('f');
  if (w.has('t')) {
    double t = w.number('t');
    d.feed = 200000.0 / t;
    c.dotTimingMode = true;
    c.dotTime = t / 100000.0;
  }
  d.moved = w.has('x') || w.has('y') || w.has('u');
}

// The drawing step of a G line, after the move has been recorded.
void drawStep(PreviewRenderer& r, NativeMachine& m, const LineDecision& d) {
  const RenderConfig& c = r.config;
  switch (d.number) {
    case 0:
      r.lastCommandNumber = 0;
      m.penX = r.currentX;
      m.penY = r.currentY;
      break;
    case 1: {
      // A new run of segments starts at the line's start when the power changed
      // (NaN compares unequal to everything, so it always restarts).
      if (r.lastCommandNumber != 1 || !(m.penPower == m.currentPower)) {
        r.lastCommandNumber = 1;
        m.penPower = m.currentPower;
        m.penX = m.lastX;
        m.penY = m.lastY;
      }
      if (m.currentPower > 0 && !c.fastDetectBounds && r.imageData) {
        burnSegment(r, m.penX, m.penY, r.currentX, r.currentY, m.currentPower, d.feed);
      }
      m.penX = r.currentX;
      m.penY = r.currentY;
      break;
    }
    case 25: {
      if (!(m.currentPower == 0) && !c.fastDetectBounds && r.imageData) {
        const double cx = r.currentX - c.offset.x + c.margin;
        const double cy = r.currentY - c.offset.y + c.margin;
        burnDot(r, cx, cy, m.currentPower, d.feed);
      }
      break;
    }
    default:
      break;
  }
}

template <class Words>
void interpretLine(PreviewRenderer& r, NativeMachine& m, Timing& timing, Words words) {
  // Read and decide: which command the line carries out.
  LineDecision d;
  if (words.has('g')) {
    d.letter = 'g';
    d.number = words.command('g');
  } else if (words.has('m')) {
    d.letter = 'm';
    d.number = words.command('m');
  } else {
    d.letter = m.lastCommandLetter;
    d.number = r.lastCommandNumber;
  }

  m.lastX = r.currentX;
  m.lastY = r.currentY;
  d.x = r.currentX;
  d.y = r.currentY;
  d.z = m.currentZ;
  d.power = m.currentPower;
  d.feed = d.number == 0 ? r.feedRates[0] : r.feedRates[1];

  // Act.
  if (d.letter == 'g') {
    if (!r.config.knifeTestMode) {
      if (isMove(d.number)) {
        readMoveWords(r, m, words, d);
        TimedMove move;
        move.motion = d.number;
        move.to[0] = d.x;
        move.to[1] = d.y;
        move.to[2] = d.z;
        move.feed = d.feed;
        move.power = d.power;
        move.moved = d.moved;
        timing.move(r, move);
      } else {
        r.lastCommandNumber = d.number;
        if (d.number == 90) {
          m.absoluteMode = true;
        } else if (d.number == 91) {
          m.absoluteMode = false;
        } else if (d.number == 92) {
          Timing::placeAt(r, words.has('x') ? words.number('x') : 0.0,
                          words.has('y') ? words.number('y') : 0.0);
        }
      }
    }
    m.lastCommandLetter = 'g';
    words.clear();
    drawStep(r, m, d);
    return;
  }
  if (d.letter == 'm' && d.number == 3) {
    if (words.has('f')) r.feedRates[1] = words.number('f');
    if (words.has('s')) m.currentPower = words.number('s');
  }
  m.lastCommandLetter = d.letter;
  words.clear();
}

}  // namespace

NativeReading::NativeReading(const ReadingSetup& setup) { m_.autoAbs = setup.autoAbs; }

void NativeReading::fitting(PreviewRenderer& r) {
  // No header of its own says how power turns grey: S 0 to 1000 give white
  // to black, unless the caller's header says otherwise.
  r.config.powerFactor = 1.0;
}

void NativeReading::takeLine(PreviewRenderer& r, std::string_view line, LineWords& words, int32_t) {
  tokenizeLine(line, words);
  interpretWords(r, words);
}

void NativeReading::interpretWords(PreviewRenderer& r, LineWords& words) {
  interpretLine(r, m_, timing(), TextWords{words});
}

void NativeReading::takeCutLine(PreviewRenderer& r, const ReadWords& words) {
  interpretLine(r, m_, timing(), ReadWordsView{words});
}

std::string NativeReading::nothingDrawnReason() const {
  return "no move burns: every move has power 0 (S0 or no S) or is a G0 move";
}

std::unique_ptr<Reading> makeNativeReading(const ReadingSetup& setup) {
  return std::make_unique<NativeReading>(setup);
}
