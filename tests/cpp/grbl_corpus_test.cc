// Every real job of the shared corpus (../shared/corpus/real, read where it
// lies, never copied here) in the standard reading, right side up: whether it
// burns, its drawn bounds, its warning count, its time and a digest of its
// picture, rendered on a canvas of its own bounds; and for a few jobs with a
// feature of known place, that the feature lands at the top or the bottom of
// the picture as it does on the machine's bed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "render_run.h"
#include "run_support.h"
#include "test_support.h"

namespace {

const std::string kCorpus = std::string(PROJECT_ROOT) + "/../shared/corpus/real/";

bool haveCorpus() {
  struct stat st;
  return stat((kCorpus + "MANIFEST.tsv").c_str(), &st) == 0;
}

struct Rendered {
  RenderResult bounds;  // the bounds pass
  RenderResult full;    // the picture, on a canvas of the bounds
  test_support::Png picture;
  uint64_t pixels = 0;
};

// The job's bounds, then its picture on a canvas of those bounds (whole
// millimetres, one more on each side) at a density that keeps the longer
// side near 500 pixels.
Rendered render(const std::string& job) {
  RenderOptions o;
  o.input = kCorpus + job;
  o.dialect = "grbl";
  o.fastDetectBounds = true;
  Rendered r;
  r.bounds = test_support::quietRun(o);
  const Bounds& b = r.bounds.bounds;
  if (b.left > b.right) return r;
  const double x = std::min(0.0, std::floor(b.left) - 1), y = std::min(0.0, std::floor(b.top) - 1);
  const double w = std::ceil(b.right) + 1 - x, h = std::ceil(b.bottom) + 1 - y;
  char header[160];
  std::snprintf(header, sizeof header, R"({"renderSize":{"x":%.0f,"y":%.0f,"w":%.0f,"h":%.0f}})", x,
                y, w, h);
  o.header = header;
  o.fastDetectBounds = false;
  o.density = std::min(10.0, 500.0 / std::max(w, h));
  test_support::MemoryRun full = test_support::runInMemory(o);
  r.full = full.result;
  r.picture = std::move(full.picture);
  r.pixels = full.pixels;
  return r;
}

struct Pinned {
  const char* job;
  bool burns;
  double left, top, right, bottom;  // mm, to a thousandth
  int32_t warnings;
  double totalTime;  // s
  uint64_t pixels;   // FNV-1a 64 of the decoded RGBA bytes; 0 when nothing burns
  int32_t width, height;
};

// Bounds looked at by hand against the job files: jscut-laser-engrave's
// letters lie between Y -58.115 and -28.288 and nothing else burns (its moves
// between letters are G1 with the laser off); laserburn-fill's circle is
// centred on the origin with a radius of 103.8; lightburn-0.9.20 scans down
// from its user origin at the top left (0, 0) to Y -112.9; stencil's frame is
// the 30..150 by 30..120 rectangle of its G1 lines.
const Pinned kPinned[] = {
    {"clock-numerals-paren-comments.nc", true, 23.400, 23.400, 274.123, 278.475, 1, 519.628800,
     0xd895802b0dcc78f8ull, 451, 459},
    {"clock-pie-arcs-crlf.nc", true, 0.000, 0.000, 150.000, 75.000, 1, 40.829286,
     0x95b3f65efa8c2ce0ull, 499, 253},
    {"dxf2gcode-birthchart-crlf.ngc", true, 0.000, 0.000, 29.290, 29.290, 1349, 220.490674,
     0x564b40f2c4c4f95cull, 310, 310},
    {"gcodetools-clock-arcs-crlf.ngc", true, 1.504, 0.968, 148.106, 61.457, 0, 537.632621,
     0x15062db1b71d00a5ull, 495, 208},
    {"gcodetools-mandala-arcs.gcode", true, 2.844, 1.353, 107.814, 108.157, 0, 2463.547313,
     0x3eefa5b3f59d6878ull, 485, 493},
    {"grbl-laser-circle-g2.gcode", false, 0.000, 0.000, 0.000, 0.000, 0, 0.000000,
     0x0000000000000000ull, 0, 0},
    {"grbl-plotter-abs-rel-crlf.nc", false, 0.000, 0.000, 0.000, 0.000, 3, 0.000000,
     0x0000000000000000ull, 0, 0},
    {"img2gcode-m106-pwm.gcode", true, 0.000, 0.000, 12.250, 12.600, 2, 64.228572,
     0x9b10afa6d7168d3cull, 140, 144},
    {"inkburn-example.nc", true, 20.000, 67.000, 165.000, 277.000, 0, 770.948906,
     0x5a4a8c256ba1eab9ull, 265, 381},
    {"inkscape-lasertools-frame.gcode", true, 3.650, 5.700, 94.360, 92.510, 0, 13.840639,
     0x5f0bfff724b2b675ull, 482, 462},
    {"inkscape-lasertools-infill.gcode", true, 3.650, 5.700, 94.360, 92.510, 0, 2200.045826,
     0x8cc938bcb47c383dull, 482, 462},
    {"jscut-laser-engrave.gcode", true, 9.746, -58.115, 102.353, -28.288, 0, 271.910444,
     0x0faea3a492107d24ull, 453, 152},
    {"jtech-fork-demo-circle.gcode", true, 20.000, 120.008, 80.000, 179.992, 0, 22.461028,
     0x9edfebf2d216985cull, 172, 171},
    {"laser-tester-m4-m5-toggle.nc", true, 0.000, 0.000, 43.917, 36.000, 0, 410.833188,
     0x80480517e82e3f61ull, 457, 377},
    {"laserburn-fill-g90-g91-switch.gcode", true, -103.873, -103.754, 103.816, 103.746, 0,
     8181.331354, 0x1a3f321426a86590ull, 499, 499},
    {"laserburn-image-g91-large.gcode", true, -82.800, -111.938, 82.800, 111.762, 0, 4638.469429,
     0x3e5cb49381938db4ull, 371, 500},
    {"lasergrbl-bw-photo-crlf.nc", true, 5.000, 5.000, 54.878, 71.571, 0, 1097.987538,
     0x99b5e62835912f19ull, 353, 467},
    {"lasergrbl-macos-port-engraving.gcode", true, 12.000, 2.000, 38.000, 40.000, 0, 14.902567,
     0x6431c002583a7f28ull, 277, 397},
    {"lasergrbl-photo-diagonal-crlf.nc", true, 5.000, 5.000, 54.878, 71.571, 0, 494.429050,
     0x601da53e6c0de57dull, 353, 467},
    {"lasergrbl-sample-small.nc", true, 0.000, 0.000, 26.500, 0.000, 0, 0.099743,
     0x9f563738ad2c4894ull, 282, 17},
    {"lasergrbl-snowflake-arcs-crlf.nc", true, 11.623, 11.018, 57.640, 62.399, 0, 75.780464,
     0x48d47d81e2845ab3ull, 373, 415},
    {"lasergrbl-speedtest-crlf.nc", true, 0.713, 0.990, 103.000, 78.430, 0, 1356.531096,
     0x693c297114027401ull, 495, 377},
    {"laserweb4-cut-crlf.gcode", true, 0.130, 0.170, 242.120, 116.020, 0, 50.724825,
     0xd33c0cb39c849fb1ull, 499, 241},
    {"lfi-rig-hash-comments.gcode", true, 55.500, 55.500, 59.500, 59.500, 1, 0.717137,
     0xb6bbbb15c13848c1ull, 47, 47},
    {"lightburn-0.9.09-image-g91.nc", true, 3.100, 0.400, 93.300, 42.300, 0, 765.989457,
     0xa08086ba6e04ca4bull, 484, 230},
    {"lightburn-0.9.20-scan-g91-user-origin.nc", true, -0.000, -112.910, 135.390, -0.010, 0,
     2695.146337, 0xb0ebbbd7620435b5ull, 494, 412},
    {"lightburn-0.9.24-scan-g91-current-pos.nc", true, 0.000, -98.120, 65.140, -0.060, 0,
     1102.518365, 0xfb8a492a582fda35ull, 332, 494},
    {"lightburn-2.0.05-image-g91-large.gcode", true, 141.926, 207.599, 296.126, 309.999, 0,
     1964.889059, 0x6ef233b69d899a2cull, 252, 168},
    {"lightburn-2.0.05-scan-fill-g91.gcode", true, 49.198, 6.393, 256.887, 213.893, 0, 4328.691646,
     0x8d450792cfbc960cull, 407, 406},
    {"mrbeam-raster-mirror.gco", true, 140.220, 150.280, 437.360, 255.580, 3, 4652.277673,
     0xdb66b4bf30ebbea9ull, 341, 123},
    {"mrbeam-vector-line.gco", true, 11.750, 354.940, 43.400, 377.220, 2, 23.947149,
     0xf5979e1f863a02bcull, 44, 33},
    {"mrbeam-vector-raster-base64.gco", true, 5.800, 212.430, 155.800, 362.430, 4, 543.627245,
     0xc9844b3461830437ull, 209, 209},
    {"optlaster-m03-no-s.gcode", true, -14.283, -16.683, 14.283, 18.283, 0, 4180.415398,
     0x74151e3873ff2994ull, 302, 366},
    {"sketchucam-arcs-r-words.gcode", true, 96.567, 1.584, 148.567, 53.584, 0, 554.850051,
     0xf492f7913f367505ull, 180, 179},
    {"slic3r-3d-print-foreign.gcode", false, 0.000, 0.000, 0.000, 0.000, 201, 0.000000,
     0x0000000000000000ull, 0, 0},
    {"stencil-spaceinvader-crlf.nc", true, 30.000, 30.000, 150.000, 120.000, 0, 63.901136,
     0x5718714a5beedd24ull, 403, 304},
    {"svg2gcode-go-m3-m5.gcode", true, 10.000, 10.000, 29.959, 29.959, 0, 263.721922,
     0x025eca26a6678dc1ull, 217, 217},
    {"t2laser-image2gcode.nc", true, -37.000, -49.950, -36.100, -49.050, 1, 1.149758,
     0x73c1519ca878b7c4ull, 26, 26},
    {"vectric-rotary-raster-a-axis.gcode", true, 0.000, 0.000, 40.000, 0.000, 0, 1543.013780,
     0x400a3f56e7eec4d8ull, 417, 17},
};

TEST(GrblCorpus, EveryRealJobInTheStandardReading) {
  if (!haveCorpus()) GTEST_SKIP() << "the shared corpus is not at " << kCorpus;
  for (const Pinned& p : kPinned) {
    SCOPED_TRACE(p.job);
    const Rendered r = render(p.job);
    const Bounds& b = r.bounds.bounds;
    const bool burns = b.left <= b.right;
    // What this build gives, in the form of the table, for a deliberate update.
    char actual[400];
    std::snprintf(actual, sizeof actual,
                  "{\"%s\", %s, %.3f, %.3f, %.3f, %.3f, %d, %.6f, 0x%016llxull, %u, %u},", p.job,
                  burns ? "true" : "false", burns ? b.left : 0, burns ? b.top : 0,
                  burns ? b.right : 0, burns ? b.bottom : 0, r.bounds.warnings, r.full.totalTime,
                  static_cast<unsigned long long>(r.pixels), r.picture.width, r.picture.height);
    SCOPED_TRACE(actual);
    ASSERT_EQ(r.bounds.outcome, RenderOutcome::Success);
    EXPECT_TRUE(r.bounds.standardReading);
    EXPECT_EQ(burns, p.burns);
    EXPECT_EQ(r.bounds.warnings, p.warnings);
    if (!burns) {
      // The bounds of nothing, as the native reading gives them.
      EXPECT_EQ(b.left, Bounds().left);
      EXPECT_EQ(b.right, Bounds().right);
      continue;
    }
    EXPECT_NEAR(b.left, p.left, 0.0005);
    EXPECT_NEAR(b.top, p.top, 0.0005);
    EXPECT_NEAR(b.right, p.right, 0.0005);
    EXPECT_NEAR(b.bottom, p.bottom, 0.0005);
    ASSERT_EQ(r.full.outcome, RenderOutcome::Success);
    EXPECT_EQ(r.full.warnings, p.warnings);
    EXPECT_NEAR(r.full.totalTime, p.totalTime, 1e-6 + 1e-9 * p.totalTime);
    EXPECT_EQ(r.pixels, p.pixels);
    EXPECT_EQ(r.picture.width, unsigned(p.width));
    EXPECT_EQ(r.picture.height, unsigned(p.height));
  }
}

// The leftmost and rightmost dark columns of a band of rows, as shares of
// the picture's width; {1, 0} when the band holds nothing.
struct Span {
  double from = 1, to = 0;
};

Span darkSpan(const test_support::Png& p, double fromRow, double toRow) {
  Span s;
  for (unsigned y = unsigned(fromRow * p.height); y < unsigned(toRow * p.height); ++y) {
    for (unsigned x = 0; x < p.width; ++x) {
      if (p.levelAt(x, y) == 255) continue;
      s.from = std::min(s.from, double(x) / p.width);
      s.to = std::max(s.to, double(x + 1) / p.width);
    }
  }
  return s;
}

TEST(GrblCorpus, PicturesAreRightSideUp) {
  if (!haveCorpus()) GTEST_SKIP() << "the shared corpus is not at " << kCorpus;
  {
    // A title line centred above the grid, the S100 .. S1000 labels across
    // the whole width below it.
    const Rendered r = render("lasergrbl-speedtest-crlf.nc");
    const Span top = darkSpan(r.picture, 0, 0.04), bottom = darkSpan(r.picture, 0.96, 1);
    EXPECT_GT(top.from, 0.25);
    EXPECT_LT(top.to, 0.75);
    EXPECT_LT(bottom.from, 0.1);
    EXPECT_GT(bottom.to, 0.9);
  }
  {
    // "5000" at the top left; "1000 5000" in the bottom row, right of the
    // middle of the picture's left half.
    const Rendered r = render("laser-tester-m4-m5-toggle.nc");
    const Span top = darkSpan(r.picture, 0, 0.1), bottom = darkSpan(r.picture, 0.9, 1);
    EXPECT_LT(top.from, 0.05);
    EXPECT_GT(bottom.from, 0.3);
  }
  {
    // A square and a circle at the top, a diamond alone at the bottom left.
    const Rendered r = render("inkburn-example.nc");
    const Span top = darkSpan(r.picture, 0, 0.1), bottom = darkSpan(r.picture, 0.9, 1);
    EXPECT_GT(top.to, 0.6);
    EXPECT_LT(bottom.to, 0.45);
  }
}

}  // namespace
