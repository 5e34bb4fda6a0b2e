// Pins the output of whole renderings: for a few jobs made here, the decoded
// pixels (an FNV-1a digest), the picture size, the time estimate, the line
// count and the bounds. Work on the speed of the hot path must leave every
// one of them exactly as it is; a change meant to alter output updates the
// table below together with the reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "render_run.h"
#include "run_support.h"
#include "test_support.h"

namespace {

using test_support::Lcg;
using test_support::MemoryRun;
using test_support::num;

// Serpentine scan rows over a grey picture: a G1 per power change, S 0-1000.
std::string photoJob() {
  const int cols = 240, rows = 120;
  const double pitch = 0.1;
  std::string job =
      "# {\"renderSize\":{\"x\":0,\"y\":0,\"w\":24,\"h\":12},\"powerFactor\":1,"
      "\"density\":10}\n# BITMAP\nG90\n";
  Lcg rnd(7);
  bool feedSet = false;
  for (int r = 0; r < rows; ++r) {
    const bool forward = r % 2 == 0;
    const double y = (r + 0.5) * pitch;
    job += "G0 X" + num(forward ? 0 : cols * pitch) + " Y" + num(y) + "\n";
    int last = -1;
    for (int k = 0; k < cols; ++k) {
      const int c = forward ? k : cols - 1 - k;
      const double dx = c - cols * 0.6, dy = r - rows * 0.4;
      int level = 300 + c * 2 + r - static_cast<int>(std::sqrt(dx * dx + dy * dy) * 4);
      if (dx * dx + dy * dy < 400) level = 0;  // a white hole
      level = std::max(0, std::min(1000, level + rnd.below(40)));
      level -= level % 25;
      const bool lastColumn = k == cols - 1;
      if (level == last && !lastColumn) continue;
      const double x = (forward ? c + 1 : c) * pitch;
      job += "G1 X" + num(x) + " S" + std::to_string(level);
      if (!feedSet) job += " F6000";
      feedSet = true;
      job += "\n";
      last = level;
    }
  }
  return job;
}

// Closed shapes as short G1 segments with G0 between them, arcs, a relative
// section and M3 lines, at the vector acceleration.
std::string vectorJob() {
  std::string job =
      "# {\"renderSize\":{\"x\":-5,\"y\":0,\"w\":60,\"h\":40},\"powerFactor\":1}\n"
      "# VECTOR\nG90\n";
  Lcg rnd(11);
  for (int shape = 0; shape < 12; ++shape) {
    const double cx = 5 + rnd.below(45), cy = 5 + rnd.below(30), rad = 1 + rnd.below(60) / 10.0;
    const int sides = 3 + rnd.below(40);
    job += "G0 X" + num(cx + rad) + " Y" + num(cy) + "\n";
    for (int i = 1; i <= sides; ++i) {
      const double a = 2 * M_PI * i / sides;
      job += "G1 X" + num(cx + rad * std::cos(a)) + " Y" + num(cy + rad * std::sin(a));
      if (i == 1) {
        job += " S" + std::to_string(300 + 60 * shape) + " F" + std::to_string(600 + 100 * shape);
      }
      job += "\n";
    }
  }
  job += "G0 X50 Y30\nG2 X55 Y35 I5 J0\nG3 X50 Y38 R4\n";
  job += "G91\nG1 X2 Y0\nX0 Y2\nX-2\nG90\n";
  job += "M3 S700 F900\nG1 X10 Y2\nG1 X12 Y2.5 S0\nG1 X14 Y3 S1000\n";
  return job;
}

// G25 halftone dots with T words in a grayscale bitmap section.
std::string dotsJob() {
  std::string job =
      "# {\"renderSize\":{\"x\":0,\"y\":0,\"w\":20,\"h\":10},\"powerFactor\":1,"
      "\"density\":5,\"bitmapMode\":\"grayscale\"}\n# BITMAP\nG90\n";
  Lcg rnd(3);
  for (int r = 0; r < 50; ++r) {
    for (int c = 0; c < 100; ++c) {
      if ((c * 7 + r * 3 + rnd.below(5)) % 4 != 0) continue;
      // Drawn one after the other: the operands of one expression may be
      // evaluated in any order, and compilers differ in it.
      const int t = 50 + rnd.below(100);
      const int s = 200 + rnd.below(800);
      job += "G25 X" + num(c * 0.2) + " Y" + num(r * 0.2) + " S" + std::to_string(s) + " T" +
             std::to_string(t) + "\n";
    }
  }
  return job;
}

// The odd corners of the job language: lower case, tabs, comments, blank
// lines, CRLF line ends, lines without a command word, a header line in the
// middle and a break-point section.
std::string mixedJob() {
  std::string job =
      "# {\"renderSize\":{\"x\":0,\"y\":0,\"w\":30,\"h\":20},\"powerFactor\":2,"
      "\"thresholdAngle\":150}\r\n";
  job += "g90\r\n\r\ng0 x1 y1\r\ng1\tx10 y1 s600 f1500 ; a comment\r\nx10 y8\r\n  X 2 Y 8\r\n";
  job += "# {\"renderSize\":{\"x\":0,\"y\":0,\"w\":40,\"h\":25},\"vectorAccel\":500}\r\n";
  job += "G1 X35 Y20 S900\r\n# breakPointStart\r\nG1 X30 Y5\r\n# breakPointEnd\r\n";
  job += "G1 X5 Y22 S450 F3000\r\nG92 X0 Y0\r\nG1 X3 Y3\r\nG1 X-4 Y1.5e1\r\n";
  job += "G1 X+7 Y.5 S1e3\r\nG1 X1.5.3 Y9\r\nM3 S300\r\nG1 X20 Y20\r\n";
  return job;
}

struct Pinned {
  const char* name;
  std::string (*job)();
  // Options beyond the defaults.
  int32_t drawPointMode;
  double strokeWidth;
  double clipMargin;
  bool fastDetectBounds;
  // What the rendering gives.
  uint64_t pixels;  // FNV-1a 64 of the decoded RGBA bytes; 0 when nothing is drawn
  int32_t width, height;
  double totalTime;
  int32_t totalLines;
  double left, top, right, bottom;
};

MemoryRun render(const Pinned& p, const std::string& jobPath, bool fastPng, bool parallel = false) {
  RenderOptions o;
  if (parallel) {
    // Every job through the threads that cut lines into words, and the
    // drawing thread.
    o.parallelFrom = 0;
    o.readThreads = 3;
    o.secondThreadFrom = 0;
  }
  o.input = jobPath;
  o.output = jobPath + ".png";
  o.drawPointMode = p.drawPointMode;
  o.strokeWidth = p.strokeWidth;
  o.clipMargin = p.clipMargin;
  o.fastDetectBounds = p.fastDetectBounds;
  o.fastPng = fastPng;
  return test_support::runInMemory(o);
}

const Pinned kPinned[] = {
    {"photo", photoJob, 2, 0.01, 0, false, 0x40733c0de19cf472ull, 256, 136, 35.281537013629134,
     12697, 0.1, 0.05, 24, 11.95},
    {"photo, bounds only", photoJob, 2, 0.01, 0, true, 0, 0, 0, 0.0, 12697, 0.1, 0.05, 24, 11.95},
    {"vector", vectorJob, 2, 0.01, 0, false, 0x64a0a300bc44032dull, 538, 397, 52.025007523708489,
     330, 2.834, 2, 55, 40},
    {"vector, coverage rule", vectorJob, 1, 0.35, 3, false, 0xc12e441bf17c395dull, 544, 403,
     52.025007523708489, 330, 2.834, 2, 55, 40},
    {"vector, darken only", vectorJob, 0, 0.25, 0, false, 0x9ad671d5ac0cb5fcull, 538, 397,
     52.025007523708489, 330, 2.834, 2, 55, 40},
    {"dots", dotsJob, 100, 0.01, 0, false, 0x7b9e61251241ebc1ull, 215, 115, 2.469400000000002, 1243,
     0, 0, 19.8, 9.8},
    {"mixed", mixedJob, 2, 0.01, 0, false, 0xcac57c6693621c69ull, 359, 237, 2.407678507585552, 19,
     0, 0, 35, 22},
};

TEST(RenderDigest, OutputOfWholeRenderingsIsUnchanged) {
  test_support::ScratchDir dir;
  for (const Pinned& p : kPinned) {
    SCOPED_TRACE(p.name);
    const std::string path = dir.file("job.gcode");
    test_support::writeFile(path, p.job());
    const MemoryRun r = render(p, path, false);
    ASSERT_EQ(r.result.outcome, RenderOutcome::Success);
    // What this build gives, in the form of the table, for a deliberate update.
    char actual[256];
    std::snprintf(actual, sizeof actual,
                  "0x%016llxull, %u, %u, %.17g, %d, %.17g, %.17g, %.17g, %.17g",
                  static_cast<unsigned long long>(r.pixels), r.picture.width, r.picture.height,
                  r.result.totalTime, r.result.totalLines, r.result.bounds.left,
                  r.result.bounds.top, r.result.bounds.right, r.result.bounds.bottom);
    SCOPED_TRACE(actual);
    EXPECT_EQ(r.pixels, p.pixels);
    EXPECT_EQ(r.picture.width, unsigned(p.width));
    EXPECT_EQ(r.picture.height, unsigned(p.height));
    EXPECT_EQ(r.result.totalTime, p.totalTime);
    EXPECT_EQ(r.result.totalLines, p.totalLines);
    EXPECT_EQ(r.result.bounds.left, p.left);
    EXPECT_EQ(r.result.bounds.top, p.top);
    EXPECT_EQ(r.result.bounds.right, p.right);
    EXPECT_EQ(r.result.bounds.bottom, p.bottom);

    // Lines cut on several threads give the same pictures and figures.
    const MemoryRun par = render(p, path, false, true);
    EXPECT_EQ(par.pixels, p.pixels);
    EXPECT_EQ(par.picture.width, unsigned(p.width));
    EXPECT_EQ(par.picture.height, unsigned(p.height));
    EXPECT_EQ(par.result.totalTime, p.totalTime);
    EXPECT_EQ(par.result.totalLines, p.totalLines);
    EXPECT_EQ(par.result.bounds.left, p.left);
    EXPECT_EQ(par.result.bounds.right, p.right);

    // The fast PNG path stores other bytes but the same pixels.
    if (!p.fastDetectBounds) {
      const MemoryRun fast = render(p, path, true);
      EXPECT_EQ(fast.pixels, r.pixels);
      EXPECT_EQ(fast.picture.width, r.picture.width);
      EXPECT_EQ(fast.picture.height, r.picture.height);
    }
  }
}

}  // namespace
