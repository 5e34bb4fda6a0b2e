// Fitted pictures of a chosen size: the first pass's bounds against the
// render's, the density a size limit chooses against the picture written,
// why a job draws nothing, and the progress of a run of two passes.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "picture_fit.h"
#include "render_run.h"
#include "run_support.h"
#include "test_support.h"

namespace {

using test_support::quietRun;
using test_support::ScratchDir;

std::string lines(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& l : v) s += l + "\n";
  return s;
}

// Options of the standard reading for `job`, written to job.nc in dir.
RenderOptions standardJob(const ScratchDir& dir, const std::string& job) {
  RenderOptions o = test_support::jobOptions(dir, job, "job.nc");
  o.dialect = Dialect::Grbl;
  return o;
}

void expectSameBounds(const Bounds& a, const Bounds& b, const std::string& what) {
  EXPECT_EQ(a.left, b.left) << what;
  EXPECT_EQ(a.top, b.top) << what;
  EXPECT_EQ(a.right, b.right) << what;
  EXPECT_EQ(a.bottom, b.bottom) << what;
}

// Jobs of the standard reading whose burns the first pass must find where
// the render finds them: each way burns are weighed, and moves that change
// the position without burning.
const std::vector<std::pair<const char*, std::vector<std::string>>> kStandardJobs = {
    {"M3 with S", {"G0 X10 Y10", "M3 S500", "G1 X20 Y10 F600", "G1 X20 Y25", "M5", "G0 X90 Y90"}},
    {"S0 moves between burns",
     {"M4 S0", "G1 X5 Y5 F900", "G1 X40 Y5 S700", "G1 X40 Y-30 S0", "G1 X0 Y0 S200"}},
    {"on/off laser, no S", {"G1 X3 Y4 F300", "M3", "G1 X-7 Y9", "G2 X3 Y14 I5 J0", "M5"}},
    {"fan laser", {"G1 X1 Y1 F500", "M106 S200", "G1 X11 Y-4", "M107", "G1 X50 Y50"}},
    {"3D print's part fan", {"M106 S255", "G1 X10 Y10 E1 F600", "G1 X20 Y10 E2"}},
    {"relative, inches, arcs",
     {"G20 G91", "M3 S1000", "G1 X1 Y0.5 F20", "G3 X-1 Y1 R0.75", "G90 G21", "G1 X-12 Y-9"}},
    {"only negative coordinates", {"M3 S300", "G0 X-40 Y-30", "G1 X-10 Y-20 F800", "M5"}},
    {"nothing burns", {"G0 X10 Y10", "G1 X20 Y20 F100"}},
};

TEST(FirstPass, FindsTheBoundsTheRenderFinds) {
  ScratchDir dir;
  for (const auto& [name, job] : kStandardJobs) {
    RenderOptions o = standardJob(dir, lines(job));
    const JobSurvey survey = surveyJob(o);
    o.fastDetectBounds = true;
    const RenderResult pass = quietRun(o);
    expectSameBounds(survey.bounds, pass.bounds, name);
    EXPECT_EQ(survey.drawn, drewSomething(pass.bounds)) << name;
  }
}

// The same over the jobs of real programs, where they are at hand.
TEST(FirstPass, FindsTheBoundsTheRenderFindsInRealJobs) {
  const std::string folder = "../shared/corpus/real";
  std::vector<std::string> jobs;
  for (const std::string& root : {std::string(PROJECT_ROOT) + "/" + folder, folder}) {
    if (DIR* d = opendir(root.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n[0] != '.' && n != "README.md" && n != "MANIFEST.tsv") jobs.push_back(root + "/" + n);
      }
      closedir(d);
      break;
    }
  }
  if (jobs.empty()) GTEST_SKIP() << "no corpus of real jobs beside the project";
  ScratchDir dir;
  for (const std::string& job : jobs) {
    RenderOptions o;
    o.input = job;
    o.output = dir.file("out.png");
    o.dialect = Dialect::Grbl;
    const JobSurvey survey = surveyJob(o);
    o.fastDetectBounds = true;
    expectSameBounds(survey.bounds, quietRun(o).bounds, job);
  }
}

TEST(FirstPass, SaysWhyNothingIsDrawn) {
  const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
      {{"G0 X5 Y5", "G1 X9 Y5 F1000"}, "the laser is never turned on (no M3 or M4)"},
      {{"M3 S500", "G0 X5 Y5", "G0 X9 Y9", "M5"}, "only rapid moves (G0) while the laser is on"},
      {{"M3 S0", "G1 X5 Y5 F1000", "M5 S1000"}, "the power is 0 throughout"},
      {{"M106 S255", "G1 X10 Y10 E1 F600"}, "3D print, whose M106 is a part fan"},
      {{"M106 S200", "G0 X10 Y10", "M107"}, "only rapid moves (G0) while M106 has the laser on"},
  };
  ScratchDir dir;
  for (const auto& [job, reason] : cases) {
    RenderOptions o = standardJob(dir, lines(job));
    o.fit = true;
    const JobSurvey survey = surveyJob(o);
    EXPECT_FALSE(survey.drawn) << reason;
    EXPECT_NE(survey.nothingDrawn.find(reason), std::string::npos) << survey.nothingDrawn;

    // The run itself makes no picture and says the same.
    const test_support::CapturedRun run = test_support::runCaptured(o);
    const RenderResult& r = run.result;
    const std::string& err = run.err;
    EXPECT_EQ(r.outcome, RenderOutcome::SaveFailed) << reason;
    EXPECT_NE(err.find("Error: fit: nothing is drawn, so no picture is made: " +
                       survey.nothingDrawn),
              std::string::npos)
        << err;
    EXPECT_FALSE(test_support::fileExists(o.output));
  }
}

// A drawing from (x0, y0) to (x1, y1) of the standard reading.
std::string drawing(double x0, double y0, double x1, double y1) {
  return lines({"M3 S800", "G0 X" + std::to_string(x0) + " Y" + std::to_string(y0),
                "G1 X" + std::to_string(x1) + " Y" + std::to_string(y0) + " F3000",
                "G1 Y" + std::to_string(y1), "M5"});
}

TEST(MaxSize, TheWrittenPictureKeepsWithinItAtTheLargestDensityThatDoes) {
  struct Case {
    double x0, y0, x1, y1, density, maxSize;
    int clipMargin;
    bool clip, fit;
  };
  const Case cases[] = {
      {0, 0, 300, 200, 10, 2048, 0, true, true},          // lowered
      {12.3, 7.7, 31.9, 19.05, 10, 2048, 0, true, true},  // fits as it is
      {-150, -20, 150, 80.5, 40, 1000, 7, true, true},    // clip margin
      {5, 5, 6, 400, 10, 64, 0, true, true},              // a tall thin drawing
      {0, 0, 300, 200, 10, 500, 0, false, true},          // the whole fitted canvas
      {3.3, 3.3, 3.4, 3.4, 1000, 100, 0, true, true},     // nearly a point
      {0, 0, 1000, 1000, 10, 1, 0, true, true},           // one pixel
      {0, 0, 1e9, 0, 10, 2048, 0, true, true},            // far longer than thick
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    RenderOptions o = standardJob(dir, drawing(c.x0, c.y0, c.x1, c.y1));
    o.density = c.density;
    o.maxSize = c.maxSize;
    o.clipMargin = c.clipMargin;
    o.clipImage = c.clip;
    o.fit = c.fit;
    const std::string what = "drawing " + std::to_string(c.x1 - c.x0) + " x " +
                             std::to_string(c.y1 - c.y0) + " within " + std::to_string(c.maxSize);
    const RenderResult r = quietRun(o);
    ASSERT_EQ(r.outcome, RenderOutcome::Success) << what;
    EXPECT_LE(r.density, c.density) << what;
    EXPECT_LE(std::max(r.imageWidth, r.imageHeight), c.maxSize) << what;
    EXPECT_EQ(r.density, surveyJob(o).density) << what;
    if (r.density < c.density && c.maxSize > 1) {
      // A hair more density and the picture would no longer keep within it.
      o.density = r.density * 1.02;
      o.maxSize = 0;
      const RenderResult more = quietRun(o);
      EXPECT_GT(std::max(more.imageWidth, more.imageHeight), c.maxSize) << what;
    } else if (c.maxSize > 1) {
      EXPECT_EQ(r.density, c.density) << what;
    }
  }
}

TEST(Fit, TheCanvasIsTheDrawingPlusTheMarginWhateverTheHeadersSay) {
  ScratchDir dir;
  RenderOptions o = standardJob(dir, "# {\"renderSize\":{\"x\":-300,\"y\":0,\"w\":10,\"h\":10}}\n" +
                                         drawing(100, 50, 130.5, 70.25));
  o.fit = true;
  o.header = R"({"renderSize":{"x":-500,"y":-500,"w":900,"h":900},"offset":{"x":70,"y":70}})";
  const RenderResult r = quietRun(o);
  ASSERT_EQ(r.outcome, RenderOutcome::Success);
  EXPECT_EQ(r.canvasWidth, 40);   // 30.5 + 2 x 5, truncated
  EXPECT_EQ(r.canvasHeight, 30);  // 20.25 + 2 x 5
  // The crop of the drawing: 30.5 + 2 x 0.8 units at 10 pixels a unit, and
  // its last pixel.
  EXPECT_EQ(r.imageWidth, 322);
  EXPECT_EQ(r.imageHeight, 220);
  expectSameBounds(r.bounds, Bounds{100, 50, 130.5, 70.25}, "machine coordinates");

  // Mirrored or not, the bounds are machine coordinates.
  o.flipY = false;
  expectSameBounds(quietRun(o).bounds, Bounds{100, 50, 130.5, 70.25}, "not mirrored");
}

TEST(TwoPasses, ProgressRisesFromTheFirstPassThroughTheSecondToTheEnd) {
  ScratchDir dir;
  std::string job = "M3 S600\nG1 F3000\n";
  for (int i = 0; i < 300000; ++i)
    job += "G1 X" + std::to_string(i % 97) + " Y" + std::to_string(i % 89) + "\n";
  RenderOptions o = standardJob(dir, job);
  o.fit = true;
  o.fastPng = true;
  std::vector<double> fractions;
  quietRun(o, [&](uint64_t done, uint64_t whole, int32_t) {
    ASSERT_GT(whole, 0u);
    fractions.push_back(static_cast<double>(done) / static_cast<double>(whole));
  });
  ASSERT_GE(fractions.size(), 8u);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_GE(fractions.front(), 0.0);
  EXPECT_LE(fractions.front(), 0.25);
  EXPECT_EQ(fractions.back(), 1.0);
  // Both passes report along the way, the first below its quarter.
  EXPECT_GT(std::count_if(fractions.begin(), fractions.end(), [](double f) { return f < 0.25; }),
            2);
  EXPECT_GT(std::count_if(fractions.begin(), fractions.end(),
                          [](double f) { return f > 0.25 && f < 1; }),
            2);
}

}  // namespace
