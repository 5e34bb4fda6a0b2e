// Carrying out motion lines: positioning modes, axis routing, power and feed
// words, the modal command, and what gets drawn for G1 segments and G25 dots.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "burn_dispatch.h"
#include "burn_gray.h"
#include "gcode_tokenizer.h"
#include "native_reading.h"
#include "preview_renderer.h"
#include "test_support.h"
#include "time_estimator.h"

namespace {

using test_support::darkPixels;
using test_support::level;
using test_support::makePicture;

// A renderer set up as a call sets it (sharp pixel rule), with power factor 1.
// Its machine state is m, the reading's.
struct Job {
  PreviewRenderer r;
  EstimateTiming timing;
  NativeReading reading;
  NativeMachine& m = reading.machine();
  LineWords words;
  Job() {
    r.config.drawPointMode = 2;
    r.config.powerFactor = 1.0;
    reading.timeWith(timing);
  }
  void run(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
      tokenizeLine(l, words);
      reading.interpretWords(r, words);
    }
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "[" + l + "] ";
  return s;
}

struct PositionCase {
  std::vector<std::string> lines;
  double x, y;
  bool autoAbs = true;
  bool swapXY = false;
  char axis0 = 0, axis1 = 0;
  double rotateMode = 0.0;
  bool knife = false;
};

TEST(Interpreter, WhereMovesEnd) {
  const PositionCase cases[] = {
      // Relative mode at the start of a job.
      {{"G1 X10", "G1 X10"}, 20, 0},
      {{"G90", "G1 X10", "G1 X10"}, 10, 0},
      {{"G90", "G0 X5", "G91", "G0 X1"}, 6, 0},
      // Absolute values lose their sign while autoAbs is set.
      {{"G90", "G0 X-5 Y-3"}, 5, 3},
      {{"G90", "G0 X-5 Y-3"}, -5, -3, /*autoAbs=*/false},
      {{"G0 X2", "G0 X-5"}, -3, 0},
      {{"G0 X2", "G0 X-5"}, -3, 0, /*autoAbs=*/false},
      // X and Y words trade axes.
      {{"G90", "G0 X1 Y2"}, 2, 1, true, /*swapXY=*/true},
      {{"G92 X10 Y20", "G0 X1"}, 10, 21, true, /*swapXY=*/true},
      // U words drive the axis whose letter is u, divided by rotateMode.
      {{"G90", "G1 U10"}, 5, 0, true, false, 'u', 0, 2.0},
      {{"G0 X3", "G1 U10"}, 8, 0, true, false, 'u', 'y', 2.0},
      {{"G90", "G1 U10"}, 0, 5, true, false, 'x', 'u', 2.0},
      {{"G0 X3", "G1 U10"}, 3, 0, true, false, 'x', 'y', 2.0},
      {{"G90", "G1 X7 U10"}, 5, 0, true, false, 'u', 0, 2.0},
      {{"G90", "G1 U-10"}, -5, 0, true, false, 'u', 0, 2.0},
      // G92 sets the position as written; a missing word reads 0.
      {{"G0 X3 Y4", "G92 X5"}, 5, 0},
      {{"G90", "G92 X-5 Y-6"}, -5, -6},
      {{"G92 X1", "X7 Y2"}, 7, 2},
      // Command numbers keep their low 8 bits: 256 is 0.
      {{"G256 X1", "G256 X1"}, 2, 0},
      // Arcs are straight moves to their end point.
      {{"G2 X10 Y5 I2 J0"}, 10, 5},
      {{"G3 X-4 Y1 I2 J0"}, -4, 1},
      // A line without a command repeats the last one.
      {{"G0 X1", "X2"}, 3, 0},
      {{"X5 Y5"}, 0, 0},
      {{"G1 X1", "M3 S300", "X10"}, 1, 0},
      {{"G1 X1", "G4 X5", "X3"}, 1, 0},
      {{"G1 X1", "G4", "G1 X1"}, 2, 0},
      // A Z word alone moves nothing in the plane.
      {{"G1 Z5"}, 0, 0},
      // Knife test: G lines are not moves.
      {{"G1 X10 Y3"}, 0, 0, true, false, 0, 0, 0.0, /*knife=*/true},
  };
  for (const PositionCase& c : cases) {
    Job j;
    j.m.autoAbs = c.autoAbs;
    j.r.config.swapXY = c.swapXY;
    j.r.config.axis[0] = c.axis0;
    j.r.config.axis[1] = c.axis1;
    j.r.config.rotateMode = c.rotateMode;
    j.r.config.knifeTestMode = c.knife;
    j.run(c.lines);
    EXPECT_EQ(j.r.currentX, c.x) << joined(c.lines);
    EXPECT_EQ(j.r.currentY, c.y) << joined(c.lines);
  }
}

TEST(Interpreter, LineStartAndCommandBookkeeping) {
  Job j;
  j.run({"G0 X3 Y4", "G0 X1"});
  EXPECT_EQ(j.m.lastX, 3.0);
  EXPECT_EQ(j.m.lastY, 4.0);
  EXPECT_EQ(j.m.lastCommandLetter, 'g');
  EXPECT_EQ(j.r.lastCommandNumber, 0);

  j.run({"G2 X1 Y1 I1 J1"});
  EXPECT_EQ(j.r.lastCommandNumber, 1) << "G2 is carried out as G1";
  j.run({"M3 S10"});
  EXPECT_EQ(j.m.lastCommandLetter, 'm');
  EXPECT_EQ(j.r.lastCommandNumber, 1) << "M lines leave the G number alone";
  j.run({"G90"});
  EXPECT_EQ(j.r.lastCommandNumber, 90);
  EXPECT_TRUE(j.m.absoluteMode);
  j.run({"G1 M3 X2"});
  EXPECT_EQ(j.m.lastCommandLetter, 'g') << "a G word wins over an M word";
  EXPECT_EQ(j.r.currentX, 2.0);
}

TEST(Interpreter, UWordCountsAsAMoveWhateverTheAxis) {
  // With neither axis letter u, G1 U10 moves nothing, but the line counts as a
  // move: a burning move widens the bounds by its start point.
  Job j;
  j.r.config.rotateMode = 2.0;
  j.run({"G0 X3 Y4", "G1 U10 S500"});
  EXPECT_EQ(j.r.currentX, 3.0);
  EXPECT_EQ(j.r.bounds.left, 3.0);
  EXPECT_EQ(j.r.bounds.right, 3.0);
  EXPECT_EQ(j.r.bounds.top, 4.0);
  EXPECT_EQ(j.r.bounds.bottom, 4.0);

  // A Z word alone is no move for the bounds.
  Job k;
  k.run({"G1 Z5 S500"});
  EXPECT_EQ(k.r.bounds.left, 1e10);
}

TEST(Interpreter, R7UWordsSetTheFixedMoveTime) {
  struct Case {
    const char* line;
    double uMoveTime;
  } cases[] = {{"G1 U1", 0.015}, {"G25 U1", 0.6}, {"G0 U1", 0.015}, {"G1 X1", 0.0}};
  for (const Case& c : cases) {
    Job j;
    j.r.config.r7Mode = true;
    j.run({c.line});
    EXPECT_EQ(j.r.config.uMoveTime, c.uMoveTime) << c.line;
  }
  // Timed per move with no feed: only the fixed time is added.
  Job j;
  j.r.config.r7Mode = true;
  j.run({"G1 U1"});
  EXPECT_EQ(j.r.totalTime, 0.015);
}

TEST(Interpreter, PowerWords) {
  struct Case {
    std::vector<std::string> lines;
    double power;
    bool boundsGrow;  // the power handed to the move step was above 0
  } cases[] = {
      {{"G1 X10 S2000"}, 1000, true},
      {{"G1 X10 S300"}, 300, true},
      {{"G1 X10 S-5"}, -5, false},
      {{"M3 S2000"}, 2000, false},
      {{"M3 S-5"}, -5, false},
      {{"G1 X10 V-1"}, 0, false},
      {{"G1 X10 V5"}, 1000, true},
      // V0 stores full power but hands its raw 0 to the move step.
      {{"G1 X10 V0"}, 1000, false},
      {{"G1 X10 S300 V-1"}, 0, false},
      {{"G1 X10 S300", "G1 X5"}, 300, true},
  };
  for (const Case& c : cases) {
    Job j;
    j.run(c.lines);
    EXPECT_EQ(j.m.currentPower, c.power) << joined(c.lines);
    EXPECT_EQ(j.r.bounds.left <= j.r.bounds.right, c.boundsGrow) << joined(c.lines);
  }
}

TEST(Interpreter, FeedAndDotTimingWords) {
  {
    Job j;
    j.run({"G1 X1 F3000", "G0 X2 F600"});
    EXPECT_EQ(j.r.feedRates[1], 3000.0);
    EXPECT_EQ(j.r.feedRates[0], 600.0);
  }
  {
    Job j;
    j.run({"M3 F2400 S300"});
    EXPECT_EQ(j.r.feedRates[1], 2400.0);
    EXPECT_EQ(j.r.feedRates[0], 0.0);
    EXPECT_EQ(j.m.currentPower, 300.0);
  }
  {
    // T50: feed 200000 / 50 = 4000, dot time 50 / 100000; the move is timed
    // at once: 2 x 0.0005 + 10 / (4000 / 60).
    Job j;
    j.run({"G1 X10 F3000 T50"});  // T is applied after F
    EXPECT_TRUE(j.r.config.dotTimingMode);
    EXPECT_DOUBLE_EQ(j.r.config.dotTime, 0.0005);
    EXPECT_EQ(j.r.feedRates[1], 4000.0);
    EXPECT_DOUBLE_EQ(j.r.totalTime, 0.001 + 0.15);
    EXPECT_TRUE(j.r.queue.moveQueue.empty());
  }
}

TEST(Interpreter, PowerToGray) {
  const double inf = INFINITY;
  struct Case {
    double k, p, f;
    bool material;
    double gray;
  } cases[] = {
      {1, 0, 0, false, 255},
      {1, 500, 0, false, 127.5},
      {1, 1000, 0, false, 0},
      {1, 2000, 0, false, -255},
      {2, 500, 0, false, 191.25},
      {-1, 500, 0, false, 0},
      {0, 500, 0, false, -inf},
      // Material rule: the weight grows with powerFactor / feed up to 0.0004.
      {1, 500, 5000, true, 191.25},
      {1, 500, 2500, true, 127.5},
      {1, 500, 1000, true, 127.5},
      {1, 500, 0, true, 127.5},
      {1, 500, -100, true, 255},
      {1, 500, 10000, true, 223.125},
      {0, 500, 5000, true, 0},
      {-2, 500, 5000, true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(powerToGray(c.k, c.p, c.f, c.material), c.gray)
        << "k " << c.k << " p " << c.p << " f " << c.f << " material " << c.material;
  }
  EXPECT_TRUE(std::isnan(powerToGray(0, 0, 0, false)));
}

// Canvas 30 x 30 units at density 10: 300 x 300 pixels, margin 5.
struct DrawJob : Job {
  explicit DrawJob(uint8_t fill = 255) { makePicture(r, 300, 300, fill); }
};

TEST(Interpreter, BurnedSegmentIsDrawnAtItsGray) {
  DrawJob j;
  j.run({"G90", "G0 X10 Y10", "G1 X20 Y10 S500"});
  // Canvas (15, 15)-(25, 15): one-pixel line on row 151, columns 151 to 251.
  for (int x = 151; x <= 251; ++x) EXPECT_EQ(level(j.r, x, 151), 127) << "column " << x;
  EXPECT_EQ(darkPixels(j.r), 101);
  EXPECT_EQ(j.m.penX, 20.0);
  EXPECT_EQ(j.m.penY, 10.0);
}

// Burns draw with a record of the settings kept from one burn to the next: a
// change announced with drawingMayHaveChanged takes effect at the next burn,
// and one made without it stops a test build instead of drawing with the old
// settings.
TEST(InterpreterDeathTest, SettingsChangedBetweenBurnsTakeEffectWhenAnnounced) {
  DrawJob j;
  j.run({"G90", "G0 X10 Y10", "G1 X20 Y10 S500"});
  j.r.config.offset = {0, -2, 0};
  drawingMayHaveChanged(j.r);
  j.run({"G0 X10 Y10", "G1 X20 Y10 S500"});
  // The same segment again, 2 units (20 rows) lower.
  EXPECT_EQ(level(j.r, 200, 171), 127);
  EXPECT_EQ(darkPixels(j.r), 2 * 101);

  j.r.config.offset = {0, -4, 0};
  EXPECT_DEATH(j.run({"G0 X10 Y10", "G1 X20 Y10 S500"}), "drawing record is stale");
}

TEST(Interpreter, NothingDrawnWithoutPower) {
  DrawJob j;
  j.run({"G90", "G0 X10 Y10", "G1 X20 Y10 S0", "G25 X5 Y5"});
  EXPECT_EQ(darkPixels(j.r), 0);
  EXPECT_EQ(j.m.penX, 20.0);
  EXPECT_EQ(j.r.currentX, 5.0);
}

TEST(Interpreter, ArcIsDrawnStraight) {
  DrawJob j;
  j.run({"G2 X10 Y5 I2 J0 S500"});
  // From canvas (5, 5) to (15, 10): in the pixel plane (50, 50) to (150, 100).
  int n = 0;
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 300; ++x) {
      if (level(j.r, x, y) == 255) continue;
      ++n;
      double px = x - 0.5, py = y - 0.5;
      double dist = std::fabs((px - 50) * 50 - (py - 50) * 100) / std::hypot(100.0, 50.0);
      EXPECT_LE(dist, 1.0) << "pixel " << x << "," << y << " is off the chord";
      EXPECT_GE(px, 49.0);
      EXPECT_LE(px, 151.0);
    }
  }
  EXPECT_GE(n, 100);
  EXPECT_EQ(level(j.r, 51, 51), 127);
  EXPECT_EQ(level(j.r, 151, 101), 127);
}

TEST(Interpreter, PowerWordAloneDrawsOneFootprint) {
  DrawJob j;
  j.run({"G90", "G1 X5 Y5", "S500"});
  EXPECT_EQ(darkPixels(j.r), 1);
  EXPECT_EQ(level(j.r, 101, 101), 127);
}

TEST(Interpreter, PenStaysWhereTheLastSegmentEnded) {
  // After a dot the pen still stands at the end of the last segment; at the
  // same power the next segment starts there, at a new power it starts at the
  // line's start.
  {
    DrawJob j;
    j.run({"G90", "G1 X1 S500", "G25 X5", "G1 X6"});
    EXPECT_EQ(level(j.r, 80, 51), 127) << "segment drawn from the pen at x = 1";
    EXPECT_EQ(level(j.r, 105, 51), 127);
  }
  {
    DrawJob j;
    j.run({"G90", "G1 X1 S500", "G25 X5", "G1 X6 S600"});
    EXPECT_EQ(level(j.r, 80, 51), 255) << "new power restarts the pen at x = 5";
    EXPECT_EQ(level(j.r, 105, 51), 102);
  }
}

TEST(Interpreter, DotsAndTheirCommandNumbers) {
  struct Case {
    std::vector<std::string> lines;
    double powerFactor;
    int x0, y0;  // top left of the expected 2 x 2 dot
    int gray;
  } cases[] = {
      // A dot is 1 / dynDensity = 0.1 units wide: 1 pixel at density 10,
      // reaching 2 x 2 pixels around its centre.
      {{"G90", "G25 X2 S500"}, 1, 70, 50, 127},
      // Negative power still draws a dot (powerFactor -1 gives level 0).
      {{"G90", "G25 X2 S-5"}, -1, 70, 50, 0},
      // G256 is G0, G281 is G25.
      {{"M3 S500", "G256 X1", "G281 X2"}, 1, 80, 50, 127},
  };
  for (const Case& c : cases) {
    DrawJob j;
    j.r.config.powerFactor = c.powerFactor;
    j.run(c.lines);
    EXPECT_EQ(darkPixels(j.r), 4) << joined(c.lines);
    for (int dx = 0; dx < 2; ++dx)
      for (int dy = 0; dy < 2; ++dy)
        EXPECT_EQ(level(j.r, c.x0 + dx, c.y0 + dy), c.gray) << joined(c.lines);
  }
}

TEST(Interpreter, DotIsShiftedByTheOffset) {
  DrawJob j;
  j.r.config.offset = {2, 3, 0};
  j.run({"G90", "G25 X2 Y3 S1000"});
  EXPECT_EQ(darkPixels(j.r), 4);
  EXPECT_EQ(level(j.r, 50, 50), 0);
  EXPECT_EQ(level(j.r, 51, 51), 0);
}

TEST(Interpreter, M3DrawsNothingAndABareLineAfterItDoesNothing) {
  DrawJob j;
  j.run({"G1 X1", "M3 F2400 S300", "X10"});
  EXPECT_EQ(darkPixels(j.r), 0);
  EXPECT_EQ(j.r.currentX, 1.0);
}

TEST(Interpreter, WhiteModeDrawsWhite) {
  DrawJob j(/*fill=*/0);
  j.r.config.isWhiteMode = true;
  j.run({"G90", "G0 X10 Y10", "G1 X20 Y10 S500", "G25 X2 Y2"});
  int white = 0;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 300; ++x)
      if (level(j.r, x, y) == 255) ++white;
  EXPECT_EQ(white, 101 + 4);
  EXPECT_EQ(level(j.r, 200, 151), 255);
  EXPECT_EQ(level(j.r, 70, 70), 255);
}

TEST(Interpreter, MaterialModeGray) {
  DrawJob j;
  j.r.config.isMaterialMode = true;
  j.run({"G90", "G0 X10 Y10", "G1 X20 Y10 S500 F5000"});
  EXPECT_EQ(level(j.r, 200, 151), 191);
  EXPECT_EQ(darkPixels(j.r), 101);
}

TEST(Interpreter, FastDetectBoundsMovesButNeitherDrawsNorTimes) {
  DrawJob j;
  j.r.config.fastDetectBounds = true;
  j.run({"G90", "G0 X10 Y10", "G1 X20 Y10 S500 F3000", "G1 X20 Y20", "G25 X1 Y1"});
  EXPECT_EQ(darkPixels(j.r), 0);
  EXPECT_EQ(j.r.currentX, 1.0);
  EXPECT_EQ(j.r.currentY, 1.0);
  // The dot's start and target both count.
  EXPECT_EQ(j.r.bounds.left, 1.0);
  EXPECT_EQ(j.r.bounds.top, 1.0);
  EXPECT_EQ(j.r.bounds.right, 20.0);
  EXPECT_EQ(j.r.bounds.bottom, 20.0);
  EXPECT_EQ(j.r.totalTime, 0.0);
  EXPECT_TRUE(j.r.queue.moveQueue.empty());
}

TEST(Interpreter, MovesWithoutPictureAreStillFollowed) {
  Job j;  // no header yet: no picture
  j.run({"G90", "G0 X10 Y10", "G1 X20 Y10 S500 F3000", "G25 X3 Y3"});
  EXPECT_EQ(j.r.imageData, nullptr);
  EXPECT_EQ(j.r.currentX, 3.0);
  EXPECT_EQ(j.r.bounds.right, 20.0);
  EXPECT_EQ(j.r.queue.moveQueue.size(), 2u);
}

TEST(Interpreter, EndlessCoordinatesDoNotHang) {
  // A U word with rotateMode 0 divides by zero: x becomes infinite, then not a
  // number. Huge X values are plain numbers. Every line finishes at once.
  DrawJob j;
  j.r.config.axis[0] = 'u';
  j.r.config.rotateMode = 0.0;
  j.run({"G1 X1 S500", "G1 U10"});
  EXPECT_EQ(j.r.currentX, INFINITY);
  j.m.autoAbs = false;
  j.run({"G1 U0", "G1 X1", "G90", "G1 X1e300 Y5", "G1 X-1e300", "G1 X2 Y2", "G1 X2 Y1e7",
         "G1 X-3e15 Y-1e17", "G1 X5 Y5", "G25 X1e300"});
  EXPECT_EQ(j.r.currentX, 1e300);
}

TEST(Interpreter, KnifeTestSkipsGLinesButNotM3) {
  DrawJob j;
  j.r.config.knifeTestMode = true;
  j.run({"G90", "G1 X10 S500 F3000", "M3 S300 F1200", "G0 X2"});
  EXPECT_FALSE(j.m.absoluteMode);
  EXPECT_EQ(j.r.currentX, 0.0);
  EXPECT_EQ(j.m.currentPower, 300.0);
  EXPECT_EQ(j.r.feedRates[1], 1200.0);
  EXPECT_TRUE(j.r.queue.moveQueue.empty());
  EXPECT_EQ(darkPixels(j.r), 0);
  EXPECT_EQ(j.m.lastCommandLetter, 'g');
}

}  // namespace
