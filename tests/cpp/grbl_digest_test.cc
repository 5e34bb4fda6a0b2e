// Pins the output of whole renderings in the standard reading: for a few
// standard-form jobs made here (raster rows absolute and relative, vector
// shapes with arcs, inches, offsets and refused lines, a fan-output laser, an
// on/off laser), the decoded pixels (an FNV-1a digest), the picture size, the
// time estimate, the line count, the bounds and the warning count. Work on
// the speed of the reading must leave every one of them exactly as it is.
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

// Serpentine raster rows of a grey picture at S 0-255: even rows absolute
// ("G1 X.. S.."), odd rows relative (G91, bare "X.. S.." lines repeating the
// motion), CRLF line ends, comments and a byte-order mark.
std::string photoJob() {
  const int cols = 160, rows = 80;
  const double pitch = 0.1;
  std::string job = "\xEF\xBB\xBF; raster made for a test (G0 S0 X99)\r\nG21 G90 G17 G94\r\n";
  job += "M4 S0\r\nG0 X0 Y0.05 F6000\r\n";
  Lcg rnd(5);
  for (int r = 0; r < rows; ++r) {
    const bool forward = r % 2 == 0;
    const double y = (r + 0.5) * pitch;
    if (forward) {
      job += "G90\r\nG0 X0 Y" + num(y) + "\r\n";
    } else {
      job += "G90 G0 X" + num(cols * pitch) + " Y" + num(y) + "\r\nG91\r\n";
    }
    int last = -1;
    double at = forward ? 0 : cols * pitch;
    for (int k = 0; k < cols; ++k) {
      const int c = forward ? k : cols - 1 - k;
      const double dx = c - cols * 0.4, dy = r - rows * 0.5;
      int level = 60 + c + r - static_cast<int>(std::sqrt(dx * dx + dy * dy) * 2);
      if (dx * dx + dy * dy < 150) level = 0;
      level = std::max(0, std::min(255, level + rnd.below(20)));
      level -= level % 8;
      const bool lastColumn = k == cols - 1;
      if (level == last && !lastColumn) continue;
      const double x = (forward ? c + 1 : c) * pitch;
      if (forward) {
        job += "G1 X" + num(x) + " S" + std::to_string(level) + "\r\n";
      } else {
        job += (k % 3 ? "X" : "G1 X") + num(x - at) + " S" + std::to_string(level) + "\r\n";
      }
      at = x;
      last = level;
    }
  }
  job += "M5\r\nG90\r\nG0 X0 Y0\r\nM2\r\n";
  return job;
}

// Shapes cut at M3 with M5 between them, arcs by I/J, by R (also the long
// way round) and a full circle, an inch section, a G92 offset, a dwell, a
// $30 setting, and lines the firmware refuses.
std::string vectorJob() {
  std::string job = "%\n$30=1000\n$12=0.01\nG90 G21\nG0 X0 Y0\n";
  job += "G1 X1 F800\n";
  job += "G5 X3\nG1 X1 X2\n";    // refused: unknown G5, two X words
  job += "/G1 X40 Y40 S1000\n";  // block delete
  Lcg rnd(13);
  for (int shape = 0; shape < 10; ++shape) {
    const double cx = 5 + rnd.below(40), cy = 5 + rnd.below(25), rad = 1 + rnd.below(50) / 10.0;
    const int sides = 3 + rnd.below(30);
    job += "G0 X" + num(cx + rad) + " Y" + num(cy) + "\n";
    job += "M3 S" + std::to_string(200 + 80 * shape) + "\n";
    for (int i = 1; i <= sides; ++i) {
      const double a = 2 * M_PI * i / sides;
      job += "G1 X" + num(cx + rad * std::cos(a)) + " Y" + num(cy + rad * std::sin(a));
      if (i == 1) job += " F" + std::to_string(500 + 150 * shape);
      job += " ; side " + std::to_string(i) + "\n";
    }
    job += "M5\n";
  }
  job += "G0 X30 Y20\nM3 S900\nG2 X35 Y25 I5 J0\nG3 X30 Y28 R4\nG2 X26 Y24 R-3\n";
  job += "G2 X30 Y20 I2 J-2\nG3 X30 Y20 I-3 J0 F1500\n";  // the last one a full circle
  job += "G4 P0.75\nM5\nG20\nG0 X1 Y0.2\nM4 S500\nG1 X1.5 Y0.2 F20\nG91 G1 X0.2 Y0.3\nG90 G21\n";
  job += "M5\nG92 X0 Y0\nM3 S1000\nG1 X5 Y5\nG0 X0 Y0\nG92.1\nM5\n";
  job += "G1 Y3 (a move with the laser off)\nM30\n";
  return job;
}

// A laser on a fan output: M106 S.. on, M107 off; no M3 anywhere.
std::string fanJob() {
  std::string job = "G21\nG90\nG1 F3000\n";
  for (int r = 0; r < 30; ++r) {
    const double y = r * 0.2;
    job += "G0 X0 Y" + num(y) + "\n";
    job += "M106 S" + std::to_string(40 + r * 7) + "\n";
    job += "G1 X" + num(5 + r * 0.3) + " Y" + num(y) + " Z0.1\n";
    job += "M107\n";
    job += "G1 X" + num(8 + r * 0.3) + "\n";
  }
  return job;
}

// An on/off laser: M03 and M05 with no S word anywhere, hatched squares.
std::string onOffJob() {
  std::string job = "G90\nF1200\n";
  for (int sq = 0; sq < 4; ++sq) {
    const double x0 = 2 + sq * 6;
    for (int k = 0; k <= 10; ++k) {
      const double y = 2 + k * 0.4;
      job += "G0 X" + num(x0) + " Y" + num(y) + "\nM03; Laser ON\n";
      job += "G1 X" + num(x0 + 4) + "\nM05; Laser OFF\n";
    }
  }
  return job;
}

struct Pinned {
  const char* name;
  std::string (*job)();
  const char* header;  // the caller's header: the canvas
  bool fastDetectBounds;
  uint64_t pixels;  // FNV-1a 64 of the decoded RGBA bytes; 0 when nothing is drawn
  int32_t width, height;
  double totalTime;
  int32_t totalLines;
  double left, top, right, bottom;
  int32_t warnings;
};

MemoryRun render(const Pinned& p, const std::string& jobPath, uint64_t secondThreadFrom) {
  RenderOptions o;
  o.input = jobPath;
  o.output = jobPath + ".png";
  o.dialect = "grbl";
  o.header = p.header;
  o.fastDetectBounds = p.fastDetectBounds;
  o.secondThreadFrom = secondThreadFrom;
  return test_support::runInMemory(o);
}

constexpr const char* kPhotoCanvas = R"({"renderSize":{"x":0,"y":0,"w":16,"h":8},"density":20})";
constexpr const char* kVectorCanvas = R"({"renderSize":{"x":0,"y":0,"w":60,"h":40}})";
constexpr const char* kSmallCanvas = R"({"renderSize":{"x":0,"y":0,"w":30,"h":10}})";

const Pinned kPinned[] = {
    {"photo", photoJob, kPhotoCanvas, false, 0x81dcd2fdaa1dab3aull, 176, 96, 41.823843839959494,
     8152, 8.992806499463768e-15, 0.05, 16, 7.95, 0},
    {"photo, bounds only", photoJob, kPhotoCanvas, true, 0, 0, 0, 0, 8152, 8.992806499463768e-15,
     0.05, 16, 7.95, 0},
    {"vector", vectorJob, kVectorCanvas, false, 0x51a46fe2f5ccb71eull, 274, 314, 43.835913317238706,
     258, 22.5, 1.818, 48.179999999999993, 31.6, 2},
    {"fan laser", fanJob, kSmallCanvas, false, 0x31ffd6448df92480ull, 154, 76, 24.102428079330902,
     153, 0, 0, 13.699999999999999, 5.8, 0},
    {"on/off laser", onOffJob, kSmallCanvas, false, 0x11093e718cbcc541ull, 237, 57,
     23.453578325680333, 178, 2, 2, 24, 6, 0},
};

TEST(GrblDigest, OutputOfWholeStandardRenderingsIsUnchanged) {
  test_support::ScratchDir dir;
  for (const Pinned& p : kPinned) {
    SCOPED_TRACE(p.name);
    const std::string path = dir.file("job.nc");
    test_support::writeFile(path, p.job());
    const MemoryRun r = render(p, path, uint64_t{1} << 40);
    ASSERT_EQ(r.result.outcome, RenderOutcome::Success);
    // What this build gives, in the form of the table, for a deliberate update.
    char actual[320];
    std::snprintf(actual, sizeof actual,
                  "0x%016llxull, %u, %u, %.17g, %d, %.17g, %.17g, %.17g, %.17g, %d",
                  static_cast<unsigned long long>(r.pixels), r.picture.width, r.picture.height,
                  r.result.totalTime, r.result.totalLines, r.result.bounds.left,
                  r.result.bounds.top, r.result.bounds.right, r.result.bounds.bottom,
                  r.result.warnings);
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
    EXPECT_EQ(r.result.warnings, p.warnings);

    // Drawn on the second thread: the same picture and time.
    if (!p.fastDetectBounds) {
      const MemoryRun threaded = render(p, path, 0);
      EXPECT_EQ(threaded.pixels, r.pixels);
      EXPECT_EQ(threaded.result.totalTime, r.result.totalTime);
      EXPECT_EQ(threaded.result.warnings, r.result.warnings);
    }
  }
}

}  // namespace
