// The renderer record: initial values, the defined double-to-int32
// conversions and the settings dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "native_reading.h"
#include "preview_renderer.h"
#include "round_up.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Pins what a freshly constructed record holds before a call stores its options or a job line is
// read. The doubles are compared exactly, which works because each is expected to hold the very
// constant written here, with no arithmetic in between.
TEST(RendererRecord, InitialValues) {
  PreviewRenderer r;
  NativeMachine m;  // the native reading's own state
  EXPECT_FALSE(m.absoluteMode);
  EXPECT_EQ(r.feedRates[0], 0.0);
  EXPECT_EQ(r.feedRates[1], 0.0);
  EXPECT_EQ(r.imageWidth, 1024);
  EXPECT_EQ(r.imageHeight, 1024);
  EXPECT_EQ(r.imageData, nullptr);
  EXPECT_EQ(r.imageDataSize, 0u);
  EXPECT_EQ(r.bitmapAccel, 2500.0);
  EXPECT_EQ(r.vectorAccel, 280.0);
  EXPECT_EQ(r.thresholdAngle, 175.0);
  EXPECT_EQ(r.totalTime, 0.0);
  EXPECT_EQ(m.penX, 0.0);
  EXPECT_EQ(m.penY, 0.0);
  EXPECT_EQ(r.totalLines, 0);
  EXPECT_EQ(r.queue.queueFeed, 0.0);
  EXPECT_EQ(r.queue.queueAccel, 0.0);
  EXPECT_TRUE(r.queue.moveQueue.empty());
  // Left and top start at 1e10 and right and bottom at 0, so on both axes the low edge lies above
  // the high one. The two comparisons that follow keep that relation even if the constants are
  // changed.
  EXPECT_EQ(r.bounds.left, 1e10);
  EXPECT_EQ(r.bounds.top, 1e10);
  EXPECT_EQ(r.bounds.right, 0.0);
  EXPECT_EQ(r.bounds.bottom, 0.0);
  // Nothing drawn yet: the bounds are empty both ways.
  EXPECT_GT(r.bounds.left, r.bounds.right);
  EXPECT_GT(r.bounds.top, r.bounds.bottom);
  EXPECT_TRUE(m.autoAbs);
  EXPECT_EQ(r.currentX, 0.0);
  EXPECT_EQ(r.currentY, 0.0);
  EXPECT_EQ(m.currentPower, 0.0);
  EXPECT_EQ(m.currentZ, 0.0);
  // This is one short of ten digits' worth, -(1e10 - 1), not the negative of the 1e10 used for the
  // bounds. A double holds it exactly, so the equality is strict.
  EXPECT_EQ(m.lastX, -9999999999.0);
  EXPECT_EQ(m.lastY, -9999999999.0);
  EXPECT_EQ(m.penPower, 0.0);
  // The value zero, not the digit '0'.
  EXPECT_EQ(m.lastCommandLetter, 0);
  EXPECT_EQ(r.lastCommandNumber, 0);

  // These are the record's own defaults, not those of a call: here verbose is off and
  // drawPointMode is 0, while defaultDump() expects 1 and 2 for them.
  const RenderConfig& c = r.config;
  EXPECT_FALSE(c.verbose);
  EXPECT_TRUE(c.silent);
  EXPECT_EQ(c.density, 10.0);
  EXPECT_EQ(c.rotateMode, 0.0);
  EXPECT_EQ(c.offset.x, 0.0);
  EXPECT_EQ(c.offset.y, 0.0);
  EXPECT_EQ(c.offset.z, 0.0);
  EXPECT_EQ(c.start.x, 0.0);
  EXPECT_EQ(c.start.y, 0.0);
  EXPECT_FALSE(c.renderSizeSet);
  EXPECT_EQ(c.canvasWidth, 0);
  EXPECT_EQ(c.canvasHeight, 0);
  EXPECT_EQ(c.powerFactor, 0.0);
  EXPECT_EQ(c.dotTime, 0.0);
  EXPECT_EQ(c.uMoveTime, 0.0);
  EXPECT_FALSE(c.dotTimingMode);
  EXPECT_FALSE(c.r7Mode);
  EXPECT_FALSE(c.isBitmapMode);
  EXPECT_FALSE(c.isWhiteMode);
  EXPECT_EQ(c.axis[0], 0);
  EXPECT_EQ(c.axis[1], 0);
  EXPECT_FALSE(c.swapXY);
  EXPECT_FALSE(c.knifeTestMode);
  EXPECT_EQ(c.spotSize, 0.01);
  EXPECT_FALSE(c.antialiasing);
  EXPECT_FALSE(c.fastDetectBounds);
  EXPECT_FALSE(c.useFastLine);
  EXPECT_EQ(c.dynDensity, 10.0);
  EXPECT_EQ(c.clipMargin, 0.0);
  EXPECT_FALSE(c.isMaterialMode);
  EXPECT_EQ(c.drawPointMode, 0);
  EXPECT_EQ(c.drawPointSharpThreshold, 0.1);
  EXPECT_EQ(c.bitmapMode, 0);
  EXPECT_FALSE(c.debug);
  EXPECT_TRUE(c.clipImage);
  EXPECT_EQ(c.margin, 5.0);
}

// Casting NaN or an out-of-range double to int32_t is undefined in C++, so the table fixes the
// results: NaN gives 0 and values beyond either end stop at that end. The edges matter most.
// 2147483646.5 truncates to 2147483646 but rounds up to the maximum, while 2147483647.5 would
// round up to 2147483648 and is held at the maximum. For negative fractions both functions go
// toward zero, so -2.9 gives -2 twice.
TEST(RendererRecord, Int32ConversionsAreDefinedForEveryValue) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int32_t maxI = std::numeric_limits<int32_t>::max();
  const int32_t minI = std::numeric_limits<int32_t>::min();
  struct Case {
    double v;
    int32_t trunc, ceil;
  } cases[] = {
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {2.9, 2, 3},
      {-1.5, -1, -1},
      {-2.9, -2, -2},
      {2.1, 2, 3},
      {1100.0, 1100, 1100},
      {2147483647.0, maxI, maxI},
      {2147483646.5, 2147483646, maxI},
      {2147483647.5, maxI, maxI},
      {-2147483648.0, minI, minI},
      {-2147483648.9, minI, minI},
      {-2147483649.5, minI, minI},
      {1e300, maxI, maxI},
      {-1e300, minI, minI},
      {inf, maxI, maxI},
      {-inf, minI, minI},
      {nan, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncToInt32(c.v), c.trunc) << "trunc of " << c.v;
    EXPECT_EQ(ceilToInt32(c.v), c.ceil) << "ceil of " << c.v;
  }
}

// The dump of a renderer with the call's defaults stored (drawPointMode 2,
// verbose on), written out in full.
std::string defaultDump() {
  std::string s;
  s += "config: \n";
  s += "\tverbose: 1\n";
  s += "\tsilent: 1\n";
  s += "\tdensity: 10\n";
  s += "\trotateMode: 0\n";
  s += "\toffset: 0, 0, 0\n";
  // The third number is start.z, which InitialValues does not check.
  s += "\tstart: 0, 0, 0\n";
  s += "\tcanvasWidth: 0\n";
  s += "\tcanvasHeight: 0\n";
  s += "\tpowerFactor: 0\n";
  s += "\tisBitmapMode: 0\n";
  s += "\tisWhiteMode: 0\n";
  // An unset axis prints as a real zero byte. The bytes are appended as characters to a
  // std::string because a literal with a zero byte inside would be cut off there when converted.
  s += std::string("\taxis: ") + '\0' + ", " + '\0' + "\n";
  s += "\tswapXY: 0\n";
  s += "\tknifeTestMode: 0\n";
  s += "\tspotSize: 0.01\n";
  s += "\tantialiasing: 0\n";
  s += "\tfastDetectBounds: 0\n";
  s += "\tuseFastLine: 0\n";
  s += "\tdynDensity: 10\n";
  s += "\tclipMargin: 0\n";
  s += "\tisMaterialMode: 0\n";
  s += "\tdrawPointMode: 2\n";
  s += "\tdrawPointSharpThreshold: 0.1\n";
  s += "\tbitmapMode: 0\n";
  s += "\tdebug: 0\n";
  s += "\tclipImage: 1\n";
  s += "\tmargin: 5\n";
  return s;
}

// Only the two fields set here differ between a fresh config and the expected dump.
TEST(SettingsDump, DefaultsOfACallInFull) {
  RenderConfig c;
  c.verbose = true;
  c.drawPointMode = 2;
  CaptureStdout();
  c.printConfig();
  // Fetching the text also ends the capture, so it comes before the checks.
  std::string out = GetCapturedStdout();
  EXPECT_EQ(out, defaultDump());
  // One heading plus 27 field lines. Counting over iterators goes past the zero bytes in the axis
  // line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 28);
}

// Each dumped line differs from its counterpart in defaultDump(), so a field printed as a fixed
// default would show up.
TEST(SettingsDump, EveryFieldInItsPlace) {
  RenderConfig c;
  c.verbose = false;
  c.silent = false;
  c.density = 2.5;
  c.rotateMode = -3;
  c.offset = {-10, 0.5, 7};
  c.start = {1, 2, 3};
  c.canvasWidth = -7;
  c.canvasHeight = 65;
  // Seven digits are one more than the dump keeps, so this prints as 1.23457e+06; the six digits
  // of 123456 further down print unchanged.
  c.powerFactor = 1234567;
  c.isBitmapMode = true;
  c.isWhiteMode = true;
  c.axis[0] = 'x';
  c.axis[1] = 'u';
  c.swapXY = true;
  c.knifeTestMode = true;
  c.spotSize = 0.0001;
  c.antialiasing = true;
  c.fastDetectBounds = true;
  c.useFastLine = true;
  c.dynDensity = 2e6;
  c.clipMargin = 1e-6;
  c.isMaterialMode = true;
  c.drawPointMode = -1;
  c.drawPointSharpThreshold = 123456;
  c.bitmapMode = 100;
  c.debug = true;
  c.clipImage = false;
  // The exponent is -5, just past the limit for fixed notation, so this prints as 1.234e-05, while
  // spotSize at 0.0001 stays fixed.
  c.margin = 0.00001234;
  // Fields that the dump leaves out.
  c.renderSizeSet = true;
  c.dotTime = 9;
  c.uMoveTime = 9;
  c.dotTimingMode = true;
  c.r7Mode = true;

  CaptureStdout();
  c.printConfig();
  std::string out = GetCapturedStdout();
  // The whole text is compared, so an added, missing or reordered line fails too.
  EXPECT_EQ(out,
            "config: \n"
            "\tverbose: 0\n"
            "\tsilent: 0\n"
            "\tdensity: 2.5\n"
            "\trotateMode: -3\n"
            "\toffset: -10, 0.5, 7\n"
            "\tstart: 1, 2, 3\n"
            "\tcanvasWidth: -7\n"
            "\tcanvasHeight: 65\n"
            "\tpowerFactor: 1.23457e+06\n"
            "\tisBitmapMode: 1\n"
            "\tisWhiteMode: 1\n"
            "\taxis: x, u\n"
            "\tswapXY: 1\n"
            "\tknifeTestMode: 1\n"
            "\tspotSize: 0.0001\n"
            "\tantialiasing: 1\n"
            "\tfastDetectBounds: 1\n"
            "\tuseFastLine: 1\n"
            "\tdynDensity: 2e+06\n"
            "\tclipMargin: 1e-06\n"
            "\tisMaterialMode: 1\n"
            "\tdrawPointMode: -1\n"
            "\tdrawPointSharpThreshold: 123456\n"
            "\tbitmapMode: 100\n"
            "\tdebug: 1\n"
            "\tclipImage: 0\n"
            "\tmargin: 1.234e-05\n");
}

// Uses the density line to probe number formatting: six significant digits, with a switch to
// exponents between 999999 and 1e6 and below 0.0001. Negative zero keeps its sign.
TEST(SettingsDump, FloatsPrintLikePercentG) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {2.5, "2.5"},
      {2e6, "2e+06"},
      {1e-6, "1e-06"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {0.0001, "0.0001"},
      {0.00012345678, "0.000123457"},
      {3.14159265358979, "3.14159"},
      {100.0, "100"},
      {-0.5, "-0.5"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& k : cases) {
    RenderConfig c;
    c.density = k.v;
    CaptureStdout();
    c.printConfig();
    std::string out = GetCapturedStdout();
    // The newlines at both ends make the match cover the whole line; without the last one, an
    // expected "100" would also be found in "1000".
    std::string line = std::string("\n\tdensity: ") + k.text + "\n";
    EXPECT_NE(out.find(line), std::string::npos) << "value " << k.v << " gave:\n" << out;
  }
}

}  // namespace
