// Inputs that once hung the renderer or made it run for minutes, found by
// fuzzing (their raw inputs are in fuzz/regressions/): each ends and draws
// what the footprint rules say. One that hangs again fails by ctest's time
// limit, with its name.

#include <gtest/gtest.h>
#include <lodepng.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rasterizer.h"
#include "render_run.h"
#include "test_support.h"

namespace {

using test_support::ScratchDir;

struct Picture {
  RenderResult result;
  unsigned width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Renders a job to memory and decodes the PNG.
Picture renderToPixels(const std::string& job, RenderOptions o) {
  ScratchDir dir;
  o.input = dir.file("job.gcode");
  o.output = dir.file("unused.png");
  test_support::writeFile(o.input, job);
  std::vector<uint8_t> png;
  o.pngMemory = &png;
  Picture pic;
  pic.result = renderJob(o);
  if (!png.empty()) {
    unsigned char* out = nullptr;
    if (lodepng_decode32(&out, &pic.width, &pic.height, png.data(), png.size()) == 0) {
      pic.rgba.assign(out, out + size_t{pic.width} * pic.height * 4);
    }
    std::free(out);
  }
  return pic;
}

// Every pixel has this level in R, G and B and is opaque.
bool allPixelsAre(const Picture& pic, int level) {
  if (pic.rgba.empty()) return false;
  for (size_t i = 0; i < pic.rgba.size(); i += 4) {
    if (pic.rgba[i] != level || pic.rgba[i + 1] != level || pic.rgba[i + 2] != level ||
        pic.rgba[i + 3] != 255)
      return false;
  }
  return true;
}

// A segment that comes back into the picture from so far away that adding one
// step to the walk's counter no longer changes it (beyond 2^53 steps).
TEST(Robustness, SegmentFromBeyondTwoToTheFiftyThreeStepsEnds) {
  const struct {
    double fromX, fromY;
  } far[] = {{5e28, 5}, {-5e28, 5}, {5, 3e20}, {1e17, 1e17}, {1e300, -1e300}};
  for (const auto& f : far) {
    SCOPED_TRACE(std::to_string(f.fromX) + ", " + std::to_string(f.fromY));
    PreviewRenderer r;
    r.config.density = 10;
    r.config.spotSize = 0.1;
    r.config.drawPointMode = 2;
    test_support::makePicture(r, 110, 110);
    drawLine(r, f.fromX, f.fromY, 5, 5, 0, 0);
    // The end footprint at canvas (10, 10) is drawn.
    EXPECT_EQ(test_support::level(r, 100, 100), 0);
  }
}

TEST(Robustness, SameJobFromFarAwayThroughTheWholeRun) {
  const std::string job =
      "# {\"renderSize\":{\"x\":0,\"y\":0,\"w\":100,\"h\":100},\"powerFactor\":1}\n"
      "G90\nG1 X5e28 Y5 S1000 F1000\nG1 X5 Y5\n";
  const Picture pic = renderToPixels(job, RenderOptions{});
  EXPECT_EQ(pic.result.outcome, RenderOutcome::Success);
}

// Footprints far larger than the picture, under each pixel rule: every
// footprint covers every pixel, so the result is known exactly, and many of
// them must not cost the picture each.
TEST(Robustness, FootprintsLargerThanThePicture) {
  // powerFactor 1, S1: gray 254.745, so a darkening lowers a level by one.
  const std::string header =
      "# {\"renderSize\":{\"x\":0,\"y\":0,\"w\":1,\"h\":1},\"powerFactor\":1}\nG90\n";
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::string moves;
    double density;
    int32_t mode;
    double stroke;
    int level;  // of every pixel
  } cases[] = {
      // A segment of length 1 at density 1: three walk footprints and the end one.
      {"darken, four footprints", "G1 X1 S1 F600\n", 1, 0, 1e6, 255 - 4},
      {"darken, infinite stroke", "G1 X1 S1 F600\n", 1, 0, inf, 255 - 4},
      {"darken, two segments", "G1 X1 S1 F600\nG1 X0\n", 1, 0, 1e6, 255 - 8},
      // 901 footprints: black after 255 of them.
      {"darken to black", "G1 X30 S1 F600\n", 10, 0, 1e6, 0},
      {"darken at full gray", "#breakPointStart\nG1 X30 S1 F600\n", 10, 0, 1e6, 255},
      {"coverage rule", "G1 X30 S1 F600\nG1 X0 S500\n", 10, 1, 1e6, 127},
      {"coverage rule, infinite stroke", "G1 X30 S500 F600\n", 10, 1, inf, 127},
      {"sharp rule", "G1 X30 S1 F600\nG1 X0 S500\n", 10, 2, 1e6, 127},
      {"sharp rule, infinite stroke", "G1 X30 S1 F600\n", 10, 2, inf, 254},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderOptions o;
    o.density = c.density;
    o.drawPointMode = c.mode;
    o.strokeWidth = c.stroke;
    o.clipImage = false;
    const Picture pic = renderToPixels(header + c.moves, o);
    ASSERT_EQ(pic.result.outcome, RenderOutcome::Success);
    EXPECT_EQ(pic.width, unsigned(11 * c.density));
    EXPECT_TRUE(allPixelsAre(pic, c.level))
        << "first pixel " << int(pic.rgba.empty() ? -1 : pic.rgba[0]);
  }
}

TEST(Robustness, ManySegmentsOfAHugeStrokeOnALargePicture) {
  std::string job =
      "# {\"renderSize\":{\"x\":0,\"y\":0,\"w\":100,\"h\":100},\"powerFactor\":1}\nG90\n";
  for (int i = 0; i < 200; ++i) {
    job += "G1 X" + std::to_string(10 + i % 50) + " Y" + std::to_string(10 + (i * 7) % 60) + " S" +
           std::to_string(100 + i) + " F3000\n";
  }
  const double inf = std::numeric_limits<double>::infinity();
  // Threshold 2 takes the sharp rule off its painter's path.
  const struct {
    int32_t mode;
    double threshold;
  } rules[] = {{0, 0.1}, {1, 0.1}, {2, 0.1}, {100, 0.1}, {2, 2.0}};
  for (const auto& rule : rules) {
    for (double stroke : {1e6, inf}) {
      SCOPED_TRACE("mode " + std::to_string(rule.mode) + " threshold " +
                   std::to_string(rule.threshold) + " stroke " + std::to_string(stroke));
      RenderOptions o;
      o.drawPointMode = rule.mode;
      o.sharpThreshold = rule.threshold;
      o.strokeWidth = stroke;
      const Picture pic = renderToPixels(job, o);
      EXPECT_EQ(pic.result.outcome, RenderOutcome::Success);
    }
  }
}

}  // namespace
