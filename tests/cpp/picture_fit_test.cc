// Fitted pictures of a chosen size: the first pass's bounds against the
// render's, the density a size limit chooses against the picture written,
// why a job draws nothing, and the progress of a run of two passes.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "picture_fit.h"
#include "render_run.h"
#include "run_support.h"
#include "test_support.h"

namespace {

using test_support::num;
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
  o.dialect = "grbl";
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

TEST(FirstPass, CutsArcsIntoTheChordsOfTheMachinesTolerance) {
  // A coarse tolerance cuts the half circle into a few chords, whose ends
  // fall short of the circle's top.
  ScratchDir dir;
  RenderOptions o = standardJob(dir, lines({"M3 S500", "G1 X0 Y0 F600", "G2 X20 Y0 I10 J0"}));
  o.machine = "$12=1";
  const JobSurvey survey = surveyJob(o);
  o.fastDetectBounds = true;
  const RenderResult pass = quietRun(o);
  expectSameBounds(survey.bounds, pass.bounds, "$12=1");
  EXPECT_LT(pass.bounds.bottom, 9.9);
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
    o.dialect = "grbl";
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

// Whether a decoded picture has a pixel darker than white.
bool anyBurn(const test_support::Png& png) {
  for (size_t i = 0; i < png.rgba.size(); i += 4) {
    if (png.rgba[i] < 255) return true;
  }
  return false;
}

TEST(Fit, BothPassesReadEveryLineAlike) {
  struct Case {
    const char* name;
    std::vector<std::string> job;
    double maxSize;
    Bounds bounds;
    bool marked = true;  // a pixel shows the burn (at a pixel for the whole job, none does)
  };
  const Case cases[] = {
      // The fan word's line moves under the laser that M3 turned on.
      {"a move beside M107", {"M3 S1000", "G1 F1000", "M107 Y-100"}, 0, {0, -100, 0, 0}},
      // The work offset chosen beside M106 places the moves after it.
      {"G58 beside M106",
       {"G10 L2 P5 X50 Y40", "M3 S1000", "G1 F1000 X10 Y10", "G58 M106", "G1 X20 Y20"},
       0,
       {0, 0, 70, 60}},
      // Millimetres from the line with M107 on: the picture sized for them
      // keeps within maxSize.
      {"G21 beside M107 under maxSize",
       {"G20", "M3 S1000", "G1 F10 X1 Y1", "G21 M107", "G1 X100 Y400"},
       2048,
       {0, 0, 100, 400}},
      // A canvas of a pixel, which the crop's slack rounds past.
      {"maxSize 1", {"M3 S800", "G1 X20 Y15 F3000", "M5"}, 1, {0, 0, 20, 15}, false},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    RenderOptions o = standardJob(dir, lines(c.job));
    o.fit = true;
    o.maxSize = c.maxSize;
    std::vector<uint8_t> png;
    o.pngMemory = &png;
    const test_support::CapturedRun run = test_support::runCaptured(o);
    const RenderResult& r = run.result;
    ASSERT_EQ(r.outcome, RenderOutcome::Success) << c.name << run.err;
    EXPECT_EQ(run.err, "") << c.name;
    expectSameBounds(r.bounds, c.bounds, c.name);
    RenderConfig fitted;
    fitted.density = r.density;
    fitCanvas(fitted, c.bounds);
    const PixelSize want = writtenPixels(fitted, c.bounds, r.density);
    EXPECT_EQ(r.imageWidth, want.width) << c.name;
    EXPECT_EQ(r.imageHeight, want.height) << c.name;
    if (c.maxSize > 0) {
      EXPECT_LE(std::max(r.imageWidth, r.imageHeight), c.maxSize) << c.name;
    }
    test_support::Png picture;
    ASSERT_TRUE(test_support::decodePng(png, picture)) << c.name;
    EXPECT_EQ(anyBurn(picture), c.marked) << c.name;
  }
}

// Burns past ten billion units from the origin, below and right of it: both
// passes find their bounds, and the picture is theirs.
TEST(Fit, BurnsFarFromTheOriginHaveTheirOwnBounds) {
  ScratchDir dir;
  RenderOptions o = standardJob(dir, lines({"G0 X20000000000 Y-30000000000", "M3 S800",
                                            "G1 X30000000000 Y-20000000000 F3000", "M5"}));
  o.fit = true;
  o.maxSize = 100;
  const Bounds want{2e10, -3e10, 3e10, -2e10};
  const test_support::CapturedRun run = test_support::runCaptured(o);
  ASSERT_EQ(run.result.outcome, RenderOutcome::Success) << run.err;
  expectSameBounds(run.result.bounds, want, "the drawing pass");
  expectSameBounds(surveyJob(o).bounds, want, "the first pass");
}

TEST(Fit, ABadMachineTextIsSaidOnceForBothPasses) {
  ScratchDir dir;
  RenderOptions o = standardJob(dir, lines({"M3 S800", "G1 X20 Y15 F3000", "M5"}));
  o.fit = true;
  o.machine = "$999=1";
  const test_support::CapturedRun run = test_support::runCaptured(o);
  EXPECT_EQ(run.result.outcome, RenderOutcome::Success);
  const std::string warning = "Warning: machine option not taken";
  const size_t first = run.err.find(warning);
  ASSERT_NE(first, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(warning, first + 1), std::string::npos) << run.err;
}

TEST(Fit, ADrawingPassThatDrawsNothingFailsWithTheReason) {
  // The first pass finds a burn at S1e-18; against a full power of 1e308 its
  // share of the laser is no power at all.
  ScratchDir dir;
  RenderOptions o = standardJob(dir, lines({"M3 S0.000000000000000001", "G1 X20 Y15 F3000", "M5"}));
  o.fit = true;
  o.maxPower = 1e308;
  const test_support::CapturedRun run = test_support::runCaptured(o);
  EXPECT_EQ(run.result.outcome, RenderOutcome::SaveFailed);
  EXPECT_NE(run.err.find("Error: fit: nothing is drawn, so no picture is made: every burn's "
                         "power is too small a share of the full power to leave a mark"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(test_support::fileExists(o.output));
}

// A job of the standard reading that mixes, on motion lines and on lines of
// their own, the words that change how the lines after them are read: the fan,
// the work offsets and G92, units, distance mode, the spindle, S and F.
std::string generatedJob(test_support::Lcg& rng) {
  auto coordinate = [&] { return num((rng.below(40001) - 20000) / 100.0); };
  std::string job;
  const int count = 3 + rng.below(14);
  for (int i = 0; i < count; ++i) {
    std::string l;
    auto word = [&](const std::string& w) { l += (l.empty() ? "" : " ") + w; };
    const int kind = rng.below(10);
    if (kind == 0) {
      const int p = 1 + rng.below(6);
      word("G10 L2 P" + std::to_string(p) + " X" + coordinate() + " Y" + coordinate());
    } else {
      if (rng.below(5) == 0) word("G" + std::to_string(54 + rng.below(6)));
      if (rng.below(6) == 0) word(rng.below(2) ? "G90" : "G91");
      if (rng.below(8) == 0) word(rng.below(2) ? "G20" : "G21");
      if (rng.below(4) == 0) word("M" + std::to_string(3 + rng.below(3)));
      const bool fan = rng.below(4) == 0;
      if (fan) word(rng.below(2) ? "M107" : "M106");
      if (rng.below(3) == 0) word("S" + std::to_string(rng.below(4) * 333));
      if (rng.below(4) == 0) word("F" + std::to_string(100 + rng.below(3000)));
      const bool g92 = !fan && rng.below(10) == 0;
      if (g92) {
        word(rng.below(4) ? "G92" : "G92.1");
        if (l.back() == '2') word("X" + coordinate() + " Y" + coordinate());
      } else if (kind >= 4) {
        if (rng.below(2)) word(rng.below(3) ? "G1" : "G0");
        if (rng.below(8) == 0) word(std::string(rng.below(2) ? "G2" : "G3") + " R" + coordinate());
        if (rng.below(4)) word("X" + coordinate());
        if (rng.below(4)) word("Y" + coordinate());
      }
    }
    if (!l.empty()) job += l + "\n";
  }
  return job;
}

// Whether every line of err that reports an error gives a reason after its
// last colon, and there is at least one.
bool saysWhy(const std::string& err) {
  bool any = false;
  size_t from = 0;
  while ((from = err.find("Error:", from)) != std::string::npos) {
    const size_t end = std::min(err.find('\n', from), err.size());
    const size_t colon = err.rfind(':', end);
    if (colon == std::string::npos || colon + 2 >= end) return false;
    any = true;
    from = end;
  }
  return any;
}

TEST(Fit, GeneratedJobsGiveAPictureOfTheirBoundsOnTheirCanvasWithinMaxSize) {
  const double kMaxSizes[] = {1, 2, 3, 7, 40, 333, 1024, 2048};
  const double kDensities[] = {10, 0.3, 1, 40};
  const double kClipMargins[] = {0, 0, 3, 40};
  test_support::Lcg rng(20240519);
  ScratchDir dir;
  int successes = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string job = generatedJob(rng);
    RenderOptions o = standardJob(dir, job);
    o.fit = true;
    o.fastPng = true;
    o.maxSize = kMaxSizes[rng.below(std::size(kMaxSizes))];
    o.density = kDensities[rng.below(std::size(kDensities))];
    o.clipMargin = kClipMargins[rng.below(std::size(kClipMargins))];
    o.clipImage = rng.below(6) != 0;
    std::vector<uint8_t> png;
    o.pngMemory = &png;
    const std::string what = "job " + std::to_string(i) + " maxSize " + num(o.maxSize) +
                             " density " + num(o.density) + " clipMargin " + num(o.clipMargin) +
                             " clipImage " + std::to_string(o.clipImage) + ":\n" + job;
    const test_support::CapturedRun run = test_support::runCaptured(o);
    const RenderResult& r = run.result;
    if (r.outcome != RenderOutcome::Success) {
      EXPECT_TRUE(saysWhy(run.err)) << what << run.err;
      continue;
    }
    ++successes;
    EXPECT_EQ(run.err.find("clip error"), std::string::npos) << what << run.err;
    // Real bounds, the first pass's, inside the canvas fitted to them.
    const Bounds& b = r.bounds;
    ASSERT_TRUE(drewSomething(b)) << what;
    const JobSurvey survey = surveyJob(o);
    expectSameBounds(survey.bounds, b, what);
    RenderConfig fitted;
    fitted.density = r.density;
    fitted.clipImage = o.clipImage;
    fitted.clipMargin = o.clipMargin;
    fitCanvas(fitted, survey.bounds);
    EXPECT_EQ(r.canvasWidth, fitted.canvasWidth) << what;
    EXPECT_EQ(r.canvasHeight, fitted.canvasHeight) << what;
    const double left = fitted.offset.x - fitted.margin, top = fitted.offset.y - fitted.margin;
    EXPECT_GE(b.left, left) << what;
    EXPECT_GE(b.top, top) << what;
    EXPECT_LE(b.right, left + fitted.canvasWidth) << what;
    EXPECT_LE(b.bottom, top + fitted.canvasHeight) << what;
    // The picture the crop makes of those bounds, never over maxSize.
    const PixelSize want = writtenPixels(fitted, b, r.density);
    EXPECT_EQ(r.imageWidth, want.width) << what;
    EXPECT_EQ(r.imageHeight, want.height) << what;
    EXPECT_LE(std::max(r.imageWidth, r.imageHeight), o.maxSize) << what;
    EXPECT_LE(r.density, o.density) << what;
    test_support::Png picture;
    ASSERT_TRUE(test_support::decodePng(png, picture)) << what;
    EXPECT_EQ(picture.width, static_cast<unsigned>(r.imageWidth)) << what;
    EXPECT_EQ(picture.height, static_cast<unsigned>(r.imageHeight)) << what;
    if (HasFailure()) break;  // one job shows the fault; the rest would repeat it
  }
  // The generated jobs draw often enough for the checks above to mean something.
  EXPECT_GT(successes, 600);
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
