// One rendering from the job file to the PNG file and the result figures,
// without the host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render_run.h"
#include "run_support.h"
#include "test_support.h"

namespace {

using test_support::CapturedRun;
using test_support::decodePng;
using test_support::fileExists;
using test_support::jobOptions;
using test_support::Png;
using test_support::readFile;
using test_support::runCaptured;
using test_support::ScratchDir;
using test_support::writeFile;

// The header gives no density, so the one used comes from the options; that lets a test below set
// 20 and see it take effect.
const char kTypicalHeader[] = R"(# {"renderSize":{"x":0,"y":0,"w":100,"h":50},"powerFactor":1})";

// The text put after each line is a parameter, so one job covers several line-end styles: "\n\n\n"
// leaves two empty lines after each command. With lastEol false the file stops right after "Y20".
std::string typicalJob(const char* eol = "\n", bool lastEol = true) {
  std::string s;
  const char* lines[] = {kTypicalHeader, "G90", "G0 X10 Y10", "G1 X20 Y10 S500 F3000",
                         "G1 X20 Y20"};
  // The bound must match the length of the array above, and the 4 below must stay its last index.
  for (size_t i = 0; i < 5; ++i) {
    s += lines[i];
    if (i < 4 || lastEol) s += eol;
  }
  return s;
}

// A white picture with the given pixels at a level.
std::vector<uint8_t> picture(unsigned w, unsigned h,
                             const std::vector<std::pair<unsigned, unsigned>>& pixels,
                             uint8_t gray) {
  // Filling with 255 makes the background white and opaque; the loop then changes only red, green
  // and blue, so alpha stays 255.
  std::vector<uint8_t> rgba(size_t(w) * h * 4, 255);
  for (auto [x, y] : pixels) {
    // Four bytes a pixel, row by row: (109, 9) in a picture 117 wide starts at (9 x 117 + 109) x 4
    // = 4648. Nothing checks the range, so the pixels given must lie inside w x h.
    size_t i = (size_t(y) * w + x) * 4;
    rgba[i] = rgba[i + 1] = rgba[i + 2] = gray;
  }
  return rgba;
}

// The typical job after the crop: 117 x 117 from (142, 142); the first
// segment on row 9, columns 9 to 109, the second on column 109, rows 9 to 109.
std::vector<uint8_t> typicalPicture(bool firstSegment = true) {
  std::vector<std::pair<unsigned, unsigned>> px;
  if (firstSegment)
    for (unsigned x = 9; x <= 109; ++x) px.push_back({x, 9});
  // Row 9 is listed here too, so the corner (109, 9) appears twice when the first segment is
  // drawn. That is harmless, since the level is set and not blended, and the corner is still there
  // when the first segment is left out.
  for (unsigned y = 9; y <= 109; ++y) px.push_back({109, y});
  // S500 is half of the 1000 scale at power factor 1, and half of 255 cut to a whole number is
  // 127.
  return picture(117, 117, px, 127);
}

// Shared by jobs that differ in line ends or order but must give the same figures. EXPECT is used
// throughout, so one wrong figure does not hide the others.
void expectTypicalResult(const RenderResult& r) {
  EXPECT_EQ(r.outcome, RenderOutcome::Success);
  EXPECT_DOUBLE_EQ(r.totalTime, 10.0 / 50 + 50.0 / 280);
  // 0.2 + 0.17857 = 0.37857. The plain decimal checks the sum above by a second route, with room
  // for its rounding.
  EXPECT_NEAR(r.totalTime, 0.3786, 1e-4);
  EXPECT_EQ(r.totalLines, 5);
  EXPECT_EQ(r.density, 10.0);
  EXPECT_EQ(r.strokeWidth, 0.01);
  EXPECT_EQ(r.bounds.left, 10.0);
  EXPECT_EQ(r.bounds.top, 10.0);
  EXPECT_EQ(r.bounds.right, 20.0);
  EXPECT_EQ(r.bounds.bottom, 20.0);
  // The canvas is 10 larger than the 100 x 50 of the header in both directions. A job position
  // lies 5 further in on it: X10 falls at 15, which is pixel 150 at density 10.
  EXPECT_EQ(r.canvasWidth, 110);
  EXPECT_EQ(r.canvasHeight, 60);
  // The crop runs from pixel 142 to 258 with both ends included: 258 - 142 + 1 = 117.
  EXPECT_EQ(r.imageWidth, 117);
  EXPECT_EQ(r.imageHeight, 117);
  EXPECT_FALSE(r.antialiasing);
  EXPECT_FALSE(r.fastDetectBounds);
}

TEST(RenderRun, TypicalJob) {
  ScratchDir dir;
  RenderOptions o = jobOptions(dir, typicalJob());
  CapturedRun run = runCaptured(o);
  expectTypicalResult(run.result);
  EXPECT_EQ(run.out, "input file : " + o.input + "\n");
  EXPECT_EQ(run.err, "");
  Png png;
  ASSERT_TRUE(decodePng(o.output, png));
  EXPECT_EQ(png.width, 117u);
  EXPECT_EQ(png.height, 117u);
  EXPECT_TRUE(png.rgba == typicalPicture());
}

TEST(RenderRun, LineEndsAndEmptyLinesDoNotMatter) {
  ScratchDir dir;
  RenderOptions o = jobOptions(dir, typicalJob());
  ASSERT_EQ(runCaptured(o).result.outcome, RenderOutcome::Success);
  std::string reference = readFile(o.output);
  // Without this, an empty reference would equal an empty output and the comparisons below would
  // prove nothing.
  ASSERT_FALSE(reference.empty());

  struct Case {
    const char* name;
    std::string job;
  } cases[] = {
      {"CRLF", typicalJob("\r\n")},
      {"CRLF, no line end at the end", typicalJob("\r\n", false)},
      {"no line end at the end", typicalJob("\n", false)},
      {"empty lines between", "\n\n" + typicalJob("\n\n\n")},
      {"empty CRLF lines between", "\r\n" + typicalJob("\r\n\r\n")},
      {"last line ends in a carriage return alone", typicalJob("\r\n", false) + "\r"},
      // A NUL byte is text of the X word, which reads 20 before it.
      {"NUL byte inside a line", std::string(kTypicalHeader) + "\nG90\nG0 X10 Y10\nG1 X20" +
                                     std::string(1, '\0') + " Y10 S500 F3000\nG1 X20 Y20\n"},
  };
  for (const auto& c : cases) {
    ScratchDir d;
    RenderOptions oc = jobOptions(d, c.job);
    CapturedRun run = runCaptured(oc);
    // The count of 5 lines must hold for the jobs with empty lines too, so empty lines are not
    // counted.
    expectTypicalResult(run.result);
    // Compares the stored bytes and not the decoded pixels, so the encoder must also give the same
    // file for the same picture.
    EXPECT_EQ(readFile(oc.output), reference) << c.name;
  }
}

TEST(RenderRun, VeryLongLinesAreLinesLikeAnyOther) {
  const std::string longMarker = "#" + std::string(3000000, 'a');
  // The S word sits behind two million spaces, so the line must be read through to its end. It
  // repeats the power already in force, which keeps the picture typical.
  const std::string longMotion = "G1 X20 Y20" + std::string(2000000, ' ') + "S500";
  ScratchDir dir;
  RenderOptions o = jobOptions(dir, std::string(kTypicalHeader) + "\n" + longMarker +
                                        "\nG90\nG0 X10 Y10\nG1 X20 Y10 S500 F3000\n" + longMotion +
                                        "\n");
  CapturedRun run = runCaptured(o);
  EXPECT_EQ(run.result.outcome, RenderOutcome::Success);
  // The five typical lines and the long marker. A reader that broke a long line into pieces would
  // count more.
  EXPECT_EQ(run.result.totalLines, 6);
  EXPECT_DOUBLE_EQ(run.result.totalTime, 10.0 / 50 + 50.0 / 280);
  EXPECT_EQ(run.result.bounds.bottom, 20.0);
  Png png;
  ASSERT_TRUE(decodePng(o.output, png));
  EXPECT_TRUE(png.rgba == typicalPicture());
}

TEST(RenderRun, VerboseOrderOfLines) {
  ScratchDir dir;
  RenderOptions o = jobOptions(dir, typicalJob());
  o.verbose = true;
  CapturedRun run = runCaptured(o);
  expectTypicalResult(run.result);
  const std::string& out = run.out;
  // rfind with position 0 can only match at the very start, so this is a "starts with" check.
  EXPECT_EQ(out.rfind("config: \n\tverbose: 1\n", 0), 0u) << out;
  size_t input = out.find("input file : " + o.input + "\n");
  size_t echo = out.find(std::string("1:") + kTypicalHeader + "\n");
  // Canvas size in pixels before the crop: 60 x 10 high and 110 x 10 wide.
  size_t save = out.find("saveImage: Image height 600 image width 1100\n ");
  size_t clip = out.find("clipBound: clip x1 142 y1 142 x2 258 y2 258\n");
  // npos is the largest size_t, so a missing line would pass as the right side of the EXPECT_LT
  // checks below. Each position is therefore checked first.
  ASSERT_NE(input, std::string::npos) << out;
  ASSERT_NE(echo, std::string::npos) << out;
  ASSERT_NE(save, std::string::npos) << out;
  ASSERT_NE(clip, std::string::npos) << out;
  EXPECT_LT(input, echo);
  EXPECT_LT(echo, save);
  EXPECT_LT(save, clip);
  EXPECT_EQ(test_support::countOf(out, "config: \n"), 2) << "the header line dumps again";
}

TEST(RenderRun, WithoutCropTheWholeCanvasIsSaved) {
  ScratchDir dir;
  RenderOptions o = jobOptions(dir, typicalJob());
  o.clipImage = false;
  CapturedRun run = runCaptured(o);
  EXPECT_EQ(run.result.outcome, RenderOutcome::Success);
  EXPECT_EQ(run.result.imageWidth, 1100);
  EXPECT_EQ(run.result.imageHeight, 600);
  Png png;
  ASSERT_TRUE(decodePng(o.output, png));
  EXPECT_EQ(png.width, 1100u);
  EXPECT_EQ(png.height, 600u);
  std::vector<std::pair<unsigned, unsigned>> px;
  // The cropped positions moved back by the crop origin: 142 + 9 = 151 and 142 + 109 = 251. The
  // column below starts at 152 because this row already holds the corner.
  for (unsigned x = 151; x <= 251; ++x) px.push_back({x, 151});
  for (unsigned y = 152; y <= 251; ++y) px.push_back({251, y});
  EXPECT_TRUE(png.rgba == picture(1100, 600, px, 127));
}

TEST(RenderRun, MotionBeforeTheHeaderIsTimedButNotDrawn) {
  ScratchDir dir;
  RenderOptions o = jobOptions(dir, std::string("G90\nG0 X10 Y10\nG1 X20 Y10 S500 F3000\n") +
                                        kTypicalHeader + "\nG1 X20 Y20\n");
  CapturedRun run = runCaptured(o);
  // Time, line count and bounds still include the segment before the header; only the picture
  // lacks it.
  expectTypicalResult(run.result);
  Png png;
  ASSERT_TRUE(decodePng(o.output, png));
  EXPECT_TRUE(png.rgba == typicalPicture(/*firstSegment=*/false));
}

TEST(RenderRun, DotJob) {
  // The dot's move starts at (0, 0), which the bounds take in: (0, 0)-(10, 10).
  ScratchDir dir;
  RenderOptions o = jobOptions(dir, std::string(kTypicalHeader) + "\nG90\nG25 X10 Y10 S1000\n");
  CapturedRun run = runCaptured(o);
  EXPECT_EQ(run.result.outcome, RenderOutcome::Success);
  EXPECT_EQ(run.result.bounds.left, 0.0);
  EXPECT_EQ(run.result.bounds.right, 10.0);
  // x1 = ceil(4.2 x 10) = 42, x2 = ceil(15.8 x 10) = 158.
  EXPECT_EQ(run.result.imageWidth, 117);
  EXPECT_EQ(run.result.imageHeight, 117);
  Png png;
  ASSERT_TRUE(decodePng(o.output, png));
  // A dot of 2 x 2 pixels. With the crop starting at 42, columns 108 and 109 are canvas pixels 150
  // and 151, around (10 + 5) x 10. S1000 is full power, hence black.
  EXPECT_TRUE(png.rgba == picture(117, 117, {{108, 108}, {109, 108}, {108, 109}, {109, 109}}, 0));
}

TEST(RenderRun, OptionsReachTheRenderer) {
  ScratchDir dir;
  RenderOptions o = jobOptions(dir, typicalJob());
  o.density = 20;
  o.strokeWidth = 0.05;
  o.clipMargin = 3.7;
  CapturedRun run = runCaptured(o);
  EXPECT_EQ(run.result.outcome, RenderOutcome::Success);
  EXPECT_EQ(run.result.density, 20.0);
  EXPECT_EQ(run.result.strokeWidth, 0.05);
  // x1 = y1 = ceil(14.2 x 20) = 284, x2 = y2 = ceil(25.8 x 20) = 516, border 3.
  EXPECT_EQ(run.result.imageWidth, 233 + 6);
  EXPECT_EQ(run.result.imageHeight, 233 + 6);
  Png png;
  ASSERT_TRUE(decodePng(o.output, png));
  EXPECT_EQ(png.width, 239u);

  for (bool autoAbs : {true, false}) {
    ScratchDir d;
    RenderOptions a = jobOptions(d, std::string(kTypicalHeader) + "\nG90\nG1 X-2 Y-3 S500\n");
    a.autoAbs = autoAbs;
    a.fastDetectBounds = true;
    CapturedRun r = runCaptured(a);
    // The move starts at (0, 0), so zero is one edge of the bounds either way. With autoAbs, X-2
    // Y-3 is taken as (2, 3); without it, the bounds reach to the negative side.
    EXPECT_EQ(r.result.bounds.left, autoAbs ? 0.0 : -2.0);
    EXPECT_EQ(r.result.bounds.right, autoAbs ? 2.0 : 0.0);
    EXPECT_EQ(r.result.bounds.bottom, autoAbs ? 3.0 : 0.0);
  }
}

TEST(RenderRun, FastDetectBounds) {
  {
    ScratchDir dir;
    RenderOptions o = jobOptions(dir, "");
    o.fastDetectBounds = true;
    CapturedRun run = runCaptured(o);
    // The same empty job ends in SaveFailed in a normal run, since there is no picture to save;
    // here nothing is saved, so it succeeds.
    EXPECT_EQ(run.result.outcome, RenderOutcome::Success);
    EXPECT_EQ(run.result.totalLines, 0);
    // With no motion the bounds come back inverted, left far above right. A caller can tell an
    // empty result by left > right.
    EXPECT_EQ(run.result.bounds.left, 1e10);
    EXPECT_EQ(run.result.bounds.top, 1e10);
    EXPECT_EQ(run.result.bounds.right, 0.0);
    EXPECT_EQ(run.result.bounds.bottom, 0.0);
    EXPECT_EQ(run.result.imageWidth, 1024);
    EXPECT_EQ(run.result.imageHeight, 1024);
    EXPECT_TRUE(run.result.fastDetectBounds);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fileExists(o.output));
  }
  {
    ScratchDir dir;
    RenderOptions o = jobOptions(dir, typicalJob());
    o.fastDetectBounds = true;
    CapturedRun run = runCaptured(o);
    EXPECT_EQ(run.result.outcome, RenderOutcome::Success);
    // Lines are counted and bounds found in this mode, but the time stays 0, and the image size is
    // that of the uncropped canvas.
    EXPECT_EQ(run.result.totalTime, 0.0);
    EXPECT_EQ(run.result.totalLines, 5);
    EXPECT_EQ(run.result.bounds.left, 10.0);
    EXPECT_EQ(run.result.bounds.bottom, 20.0);
    EXPECT_EQ(run.result.imageWidth, 1100);
    EXPECT_EQ(run.result.imageHeight, 600);
    EXPECT_EQ(run.result.canvasWidth, 110);
    EXPECT_FALSE(fileExists(o.output));
  }
}

TEST(RenderRun, InputThatCannotBeOpened) {
  ScratchDir dir;
  // This file must exist for the last input below: cut at its NUL, that path would name this file,
  // and the run must still report it as not found.
  writeFile(dir.file("job.gcode"), typicalJob());
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
  const std::string inputs[] = {
      dir.file("missing.gcode"),
      dir.file("folder"),
      dir.file("job.gcode") + std::string(1, '\0') + "x",
  };
  for (const std::string& input : inputs) {
    RenderOptions o;
    o.input = input;
    o.output = dir.file("out.png");
    CapturedRun run = runCaptured(o);
    EXPECT_EQ(run.result.outcome, RenderOutcome::InputNotFound) << input;
    // The line is a %s format: it ends at a NUL.
    EXPECT_EQ(run.out, "input file : " + std::string(input.c_str()) + "\n") << input;
    EXPECT_FALSE(fileExists(o.output)) << input;
  }
}

TEST(RenderRun, NoPictureToSave) {
  const std::string jobs[] = {"", "G90\nG1 X10 S500\n", "# {\"rm\": }\n"};
  for (const std::string& job : jobs) {
    ScratchDir dir;
    RenderOptions o = jobOptions(dir, job);
    CapturedRun run = runCaptured(o);
    EXPECT_EQ(run.result.outcome, RenderOutcome::SaveFailed) << job;
    std::string line = "Error: saveImage(\"" + o.output + "\") Image data is null\n";
    // Other messages may come before, so only the end of the error text is compared. The size test
    // keeps the unsigned subtraction from wrapping, which would make substr throw when the text is
    // shorter than the line.
    EXPECT_EQ(run.err.substr(run.err.size() >= line.size() ? run.err.size() - line.size() : 0),
              line)
        << job;
    EXPECT_FALSE(fileExists(o.output)) << job;
  }
}

TEST(RenderRun, OutputThatCannotBeWritten) {
  ScratchDir dir;
  RenderOptions o = jobOptions(dir, typicalJob());
  // The folder "missing" does not exist, and the run must report that and not create it.
  o.output = dir.file("missing/out.png");
  CapturedRun run = runCaptured(o);
  EXPECT_EQ(run.result.outcome, RenderOutcome::SaveFailed);
  EXPECT_EQ(run.err, "Error: saveImage(\"" + o.output + "\")failed to open file for writing\n");

  RenderOptions n = jobOptions(dir, typicalJob());
  n.output = dir.file("out.png") + std::string(1, '\0') + "x";
  CapturedRun nul = runCaptured(n);
  EXPECT_EQ(nul.result.outcome, RenderOutcome::SaveFailed);
  // A path cut at its NUL would have written this file.
  EXPECT_FALSE(fileExists(dir.file("out.png")));
}

TEST(RenderRun, NothingCarriesOverToTheNextRun) {
  ScratchDir dir;
  RenderOptions o = jobOptions(dir, typicalJob());
  CapturedRun first = runCaptured(o);
  std::string firstPng = readFile(o.output);

  ScratchDir other;
  // Sets as much as it can differently: origin, key order, power factor, a bitmap section, feed
  // and power. It also ends with G91 in force and the break-point section still open, so state
  // kept between runs would show in the next one.
  RenderOptions a = jobOptions(
      other,
      "# {\"renderSize\":{\"x\":-50,\"y\":-50,\"w\":10,\"h\":10},\"keys\":[\"y\",\"x\"],"
      "\"powerFactor\":3,\"rm\":2,\"thresholdAngle\":10}\n#BITMAP\n#R7 \n#breakPointStart\n"
      "G91\nG1 X3 Y4 S900 F100 T5\n");
  runCaptured(a);

  CapturedRun again = runCaptured(o);
  expectTypicalResult(again.result);
  EXPECT_EQ(again.result.totalTime, first.result.totalTime);
  // The third run writes to the same path as the first, so the first picture had to be read into
  // memory before it.
  EXPECT_EQ(readFile(o.output), firstPng);
}

}  // namespace
