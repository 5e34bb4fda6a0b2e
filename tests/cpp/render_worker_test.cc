// A job drawn on the second thread gives what it gives on one thread: the
// same PNG bytes, time estimate to the bit, line count and bounds, through
// header lines that change the settings and the picture and ones that change
// nothing drawn, and a run that ends in an exception.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "render_run.h"
#include "test_support.h"

namespace {

using test_support::Lcg;
using test_support::ScratchDir;
using test_support::writeFile;

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", v);
  return text;
}

// A raster photo: serpentine rows of short burns at changing power, a rapid
// move to each row, and a feed change every few rows (each one times the
// queue, so that queues are handed over much faster than one a batch).
std::string photoJob(int rows, int columns) {
  Lcg rng(7);
  std::string job = "# {\"renderSize\":{\"x\":0,\"y\":0,\"w\":" + number(columns / 10.0) +
                    ",\"h\":" + number(rows / 10.0) + "},\"powerFactor\":1}\n# BITMAP\nG90\n";
  for (int row = 0; row < rows; ++row) {
    const bool back = row % 2 == 1;
    job += "G0 X" + number(back ? columns / 10.0 : 0) + " Y" + number(row / 10.0) + "\n";
    job += "G1 F" + number(3000 + 500 * (row % 7)) + "\n";
    for (int c = 1; c <= columns; ++c) {
      const int x = back ? columns - c : c;
      job += "G1 X" + number(x / 10.0) + " S" + std::to_string(rng.below(1001)) + "\n";
    }
  }
  return job;
}

// Vector work: diagonals and arcs at changing feeds, power-0 moves, a
// relative section, Z moves, M3 power, a second header that widens the
// canvas (a new picture) halfway, white mode and a power factor change.
std::string vectorJob() {
  Lcg rng(11);
  std::string job =
      "# {\"renderSize\":{\"x\":0,\"y\":0,\"w\":60,\"h\":40},\"powerFactor\":1}\nG90\n";
  auto point = [&] {
    return " X" + number(rng.below(5800) / 100.0) + " Y" + number(rng.below(3800) / 100.0);
  };
  for (int i = 0; i < 3000; ++i) {
    switch (rng.below(9)) {
      case 0:
        job += "G0" + point() + "\n";
        break;
      case 1:
        job += "G1" + point() + " S0\n";
        break;
      case 2:
        job += "G2" + point() + " I1 J1 S" + std::to_string(rng.below(1001)) + "\n";
        break;
      case 3:
        job += "G1" + point() + " F" + std::to_string(300 + rng.below(9000)) + "\n";
        break;
      case 4:
        job += "G1 Z" + number(rng.below(50) / 10.0) + "\n";
        break;
      case 5:
        job += "M3 S" + std::to_string(rng.below(1001)) + "\n";
        break;
      default:
        job += "G1" + point() + "\n";
        break;
    }
    if (i == 1000) job += "G91\n";
    if (i == 1200) job += "G90\n";
    if (i == 1500)
      job += "# {\"renderSize\":{\"x\":-5,\"y\":0,\"w\":80,\"h\":50},\"powerFactor\":2}\n";
    if (i == 2000) job += "# breakPointStart\n";
    if (i == 2200) job += "# breakPointEnd\n# VECTOR\n";
  }
  return job;
}

// Dots timed by T words, then R7 moves with U words, with the axis keys of
// the header.
std::string dotJob() {
  Lcg rng(13);
  std::string job =
      "# "
      "{\"renderSize\":{\"x\":0,\"y\":0,\"w\":30,\"h\":20},\"powerFactor\":1,\"density\":5}\nG90\n";
  for (int i = 0; i < 4000; ++i) {
    job += "G25 X" + number(rng.below(2900) / 100.0) + " Y" + number(rng.below(1900) / 100.0) +
           " S" + std::to_string(rng.below(1001)) +
           (i % 50 == 0 ? " T" + std::to_string(100 + i) : "") + "\n";
  }
  job += "# R7 {\"keys\":[\"x\",\"u\"],\"rm\":2}\n";
  for (int i = 0; i < 500; ++i) {
    job += "G1 X" + number(rng.below(2900) / 100.0) + " U" + number(rng.below(3000) / 100.0) +
           " S" + std::to_string(rng.below(1001)) + " F2000\n";
  }
  return job;
}

// Raster rows with a header line after nearly every move: comments and
// markers that change nothing drawn (no wait for the thread), break-point
// sections and power factors that change the gray, and a JSON line that
// changes only the timing.
std::string headerHeavyJob() {
  Lcg rng(17);
  std::string job =
      "# {\"renderSize\":{\"x\":0,\"y\":0,\"w\":30,\"h\":20},\"powerFactor\":1}\nG90\n";
  for (int row = 0; row < 150; ++row) {
    job += "G0 X0 Y" + number(row / 10.0) + "\n";
    for (int c = 1; c <= 250; ++c) {
      job += "G1 X" + number(c / 10.0) + " S" + std::to_string(rng.below(1001)) + " F4000\n";
      switch (rng.below(40)) {
        case 0:
          job += "# breakPointStart\n";
          break;
        case 1:
          job += "# breakPointEnd\n";
          break;
        case 2:
          job += "# {\"powerFactor\":" + std::to_string(1 + rng.below(3)) + "}\n";
          break;
        case 3:
          job += "# {\"vectorAccel\":" + std::to_string(100 + rng.below(900)) + "}\n";
          break;
        case 4:
          job += "# BITMAP\n";
          break;
        default:
          job += "# a comment\n";
          break;
      }
    }
  }
  return job;
}

struct Outcome {
  RenderResult result;
  std::vector<uint8_t> png;
};

Outcome render(const std::string& path, RenderOptions o, bool secondThread,
               bool cutOnThreads = false) {
  Outcome out;
  if (cutOnThreads) {
    o.parallelFrom = 0;
    o.readThreads = 3;
  }
  o.input = path;
  o.output = "unused.png";
  o.pngMemory = &out.png;
  o.secondThreadFrom = secondThread ? 0 : UINT64_MAX;
  testing::internal::CaptureStdout();
  out.result = renderJob(o);
  testing::internal::GetCapturedStdout();
  return out;
}

uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

TEST(RenderWorker, SameResultAsOneThread) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string job;
    RenderOptions options;
  };
  std::vector<Case> cases = {{"photo", photoJob(120, 300), {}},
                             {"photo, coverage rule", photoJob(40, 120), {}},
                             {"photo, stroke 0, threshold 0", photoJob(60, 200), {}},
                             {"vector", vectorJob(), {}},
                             {"vector, darkening, wide stroke", vectorJob(), {}},
                             {"dots", dotJob(), {}},
                             {"dots, material mode", dotJob(), {}},
                             {"header lines between the moves", headerHeavyJob(), {}}};
  cases[1].options.drawPointMode = 1;
  cases[2].options.strokeWidth = 0;
  cases[2].options.sharpThreshold = 0;
  cases[4].options.drawPointMode = 0;
  cases[4].options.strokeWidth = 0.4;
  cases[5].options.drawPointMode = 1;
  cases[6].options.isMaterialMode = true;
  cases[6].options.clipMargin = 4;
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/job.gcode";
    writeFile(path, c.job);
    const Outcome one = render(path, c.options, false);
    const Outcome two = render(path, c.options, true);
    const Outcome cut = render(path, c.options, true, true);
    ASSERT_EQ(one.result.outcome, RenderOutcome::Success) << c.name;
    EXPECT_TRUE(cut.png == one.png) << c.name << ": the PNG bytes differ, lines cut on threads";
    EXPECT_EQ(bits(cut.result.totalTime), bits(one.result.totalTime)) << c.name;
    EXPECT_EQ(cut.result.totalLines, one.result.totalLines) << c.name;
    EXPECT_GT(one.png.size(), 100u) << c.name;
    EXPECT_TRUE(two.png == one.png) << c.name << ": the PNG bytes differ";
    EXPECT_EQ(bits(two.result.totalTime), bits(one.result.totalTime))
        << c.name << ": " << two.result.totalTime << " vs " << one.result.totalTime;
    EXPECT_GT(one.result.totalTime, 0) << c.name;
    EXPECT_EQ(two.result.totalLines, one.result.totalLines) << c.name;
    EXPECT_EQ(bits(two.result.bounds.left), bits(one.result.bounds.left)) << c.name;
    EXPECT_EQ(bits(two.result.bounds.top), bits(one.result.bounds.top)) << c.name;
    EXPECT_EQ(bits(two.result.bounds.right), bits(one.result.bounds.right)) << c.name;
    EXPECT_EQ(bits(two.result.bounds.bottom), bits(one.result.bounds.bottom)) << c.name;
    EXPECT_EQ(two.result.imageWidth, one.result.imageWidth) << c.name;
    EXPECT_EQ(two.result.imageHeight, one.result.imageHeight) << c.name;
  }
}

// Each header line changes one setting that drawing reads, halfway through a
// job of segments and dots: the drawing thread takes the change at that line,
// as one thread does, and the change shows (the picture differs from the job
// without the line).
TEST(RenderWorker, TakesEachDrawingSettingAtItsHeaderLine) {
  ScratchDir dir;
  struct Case {
    const char* line;
    int32_t drawPointMode;
  } cases[] = {{"# {\"offset\":{\"x\":-3,\"y\":0}}", 2},
               {"# {\"offset\":{\"x\":0,\"y\":-2}}", 2},
               {"# {\"density\":2}", 2},
               {"# {\"powerFactor\":2}", 2},
               {"# {\"bitmapMode\":\"grayscale\"}", 100},
               {"# breakPointStart", 2}};
  auto job = [](const char* line) {
    Lcg rng(19);
    std::string text =
        "# {\"renderSize\":{\"x\":0,\"y\":0,\"w\":30,\"h\":20},\"powerFactor\":1,"
        "\"density\":5}\nG90\n";
    for (int i = 0; i < 600; ++i) {
      if (i == 300 && line) text += std::string(line) + "\n";
      const std::string at = " X" + number(rng.below(2900) / 100.0) + " Y" +
                             number(rng.below(1900) / 100.0) + " S" +
                             std::to_string(200 + rng.below(801)) + "\n";
      text += (i % 3 == 0 ? "G25" : "G1") + at;
    }
    return text;
  };
  for (const Case& c : cases) {
    RenderOptions o;
    o.drawPointMode = c.drawPointMode;
    o.strokeWidth = 0.3;
    o.clipImage = false;
    const std::string path = dir.path() + "/job.gcode";
    writeFile(path, job(nullptr));
    const Outcome without = render(path, o, false);
    writeFile(path, job(c.line));
    const Outcome one = render(path, o, false);
    const Outcome two = render(path, o, true);
    ASSERT_EQ(one.result.outcome, RenderOutcome::Success) << c.line;
    EXPECT_FALSE(one.png == without.png) << c.line << ": the line changes nothing drawn";
    EXPECT_TRUE(two.png == one.png) << c.line << ": the second thread drew it elsewhere";
  }
}

TEST(RenderWorker, ExceptionFromTheProgressCallbackStopsTheThread) {
  // The caller's exception passes through; the thread is stopped on the way
  // out (a thread left running would end the process), and the next call
  // works as usual.
  ScratchDir dir;
  const std::string path = dir.path() + "/job.gcode";
  writeFile(path, photoJob(400, 400));
  RenderOptions o;
  o.input = path;
  o.output = dir.path() + "/out.png";
  o.secondThreadFrom = 0;
  int calls = 0;
  auto progress = [&](uint64_t, uint64_t, int32_t) {
    if (++calls == 1) throw std::runtime_error("stop");
  };
  testing::internal::CaptureStdout();
  EXPECT_THROW(renderJob(o, progress), std::runtime_error);
  const RenderResult again = renderJob(o);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(again.outcome, RenderOutcome::Success);
  EXPECT_EQ(again.totalLines, 400 * 402 + 3);
}

}  // namespace
