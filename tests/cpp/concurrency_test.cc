// Renders on several threads at once give what the same renders give one
// after another: the same figures and the same PNG bytes. Run under
// ThreadSanitizer by scripts/sanitize.sh, so a shared scratch value or an
// unguarded static shows up as a data race.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "render_run.h"
#include "test_support.h"

namespace {

using test_support::ScratchDir;

struct Job {
  std::string text;
  RenderOptions options;  // input and output are filled in per run
};

// Eight jobs that go through different paths: lines under each pixel rule,
// dots, a crop with a margin, a caller's header, a header in the middle,
// bitmap and material modes, white mode, and no crop.
std::vector<Job> jobs() {
  const std::string header =
      "# {\"renderSize\":{\"x\":0,\"y\":0,\"w\":40,\"h\":30},\"powerFactor\":1}\n";
  std::vector<Job> list(8);
  list[0].text = header + "G90\nG0 X10 Y10\nG1 X20 Y10 S500 F3000\nG1 X20 Y20\nG1 X5 Y25 S900\n";
  list[1].text = header + "G90\nG0 X3 Y3\nG1 X30 Y20 S700 F1200\nG1 X3 Y20\n";
  list[1].options.drawPointMode = 0;
  list[1].options.strokeWidth = 0.35;
  list[2].text =
      "# {\"renderSize\":{\"x\":0,\"y\":0,\"w\":20,\"h\":20},\"powerFactor\":1,\"density\":4}\n"
      "G90\nG25 X2 Y2 S800 T300\nG25 X4 Y2\nG25 X6 Y3 S300\nG25 X8 Y9 S1000\n";
  list[2].options.drawPointMode = 1;
  list[3].text = header + "G91\nG0 X5 Y5\nG1 X10 S400 F1200\nG1 Y10\nG1 X-10\nG1 Y-10\n";
  list[3].options.clipMargin = 12;
  list[3].options.density = 7.5;
  list[4].text = "G90\nG1 X5 Y5 S800 F600\nG1 X25 Y15\n";
  list[4].options.header = R"({"renderSize":{"x":0,"y":0,"w":30,"h":20},"powerFactor":1})";
  list[5].text = "G90\nG0 X1 Y1\n" + header +
                 "#BITMAP\nG1 X30 S200 F6000\nG1 Y1.1 S0\nG1 X1 S900\n#VECTOR\n"
                 "#breakPointStart\nG1 X5 Y5 S1000\n#breakPointEnd\nG1 X9 Y2\n";
  list[6].text = header + "G90\nM3 S600 F1200\nG1 X10 Y10\nG1 X20 Y10 F99999\nG1 X30 Y25 F10\n";
  list[6].options.isMaterialMode = true;
  list[6].options.sharpThreshold = 0.4;
  list[7].text = header + "G90\nG0 X2 Y2\nG1 X38 Y28 S1000 F3000\nG1 X2 Y28 S250\n";
  list[7].options.clipImage = false;
  list[7].options.strokeWidth = 0.5;
  // Every other job is drawn and timed on a second thread of its own.
  for (size_t i = 0; i < list.size(); i += 2) list[i].options.secondThreadFrom = 0;
  return list;
}

struct Outcome {
  RenderResult result;
  std::vector<uint8_t> png;
};

Outcome render(const ScratchDir& dir, const Job& job, size_t index) {
  Outcome out;
  RenderOptions o = job.options;
  o.input = dir.file("job" + std::to_string(index) + ".gcode");
  o.output = dir.file("unused.png");
  o.pngMemory = &out.png;
  out.result = renderJob(o);
  return out;
}

void expectSame(const Outcome& a, const Outcome& b, size_t index) {
  SCOPED_TRACE("job " + std::to_string(index));
  EXPECT_EQ(a.result.outcome, b.result.outcome);
  EXPECT_EQ(a.result.totalTime, b.result.totalTime);
  EXPECT_EQ(a.result.totalLines, b.result.totalLines);
  EXPECT_EQ(a.result.bounds.left, b.result.bounds.left);
  EXPECT_EQ(a.result.bounds.top, b.result.bounds.top);
  EXPECT_EQ(a.result.bounds.right, b.result.bounds.right);
  EXPECT_EQ(a.result.bounds.bottom, b.result.bounds.bottom);
  EXPECT_EQ(a.result.imageWidth, b.result.imageWidth);
  EXPECT_EQ(a.result.imageHeight, b.result.imageHeight);
  EXPECT_EQ(a.result.canvasWidth, b.result.canvasWidth);
  EXPECT_EQ(a.result.canvasHeight, b.result.canvasHeight);
  EXPECT_TRUE(a.png == b.png);
}

TEST(Concurrency, EightThreadsGiveTheSequentialResults) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::vector<Job> list = jobs();
  for (size_t i = 0; i < list.size(); ++i) {
    test_support::writeFile(dir.file("job" + std::to_string(i) + ".gcode"), list[i].text);
  }

  std::vector<Outcome> sequential;
  for (size_t i = 0; i < list.size(); ++i) sequential.push_back(render(dir, list[i], i));
  for (size_t i = 0; i < list.size(); ++i) {
    ASSERT_EQ(sequential[i].result.outcome, RenderOutcome::Success) << "job " << i;
    ASSERT_FALSE(sequential[i].png.empty()) << "job " << i;
    // Each job draws something of its own, so a mix-up between threads shows.
    for (size_t k = 0; k < i; ++k) EXPECT_FALSE(sequential[i].png == sequential[k].png);
  }

  // Several rounds, each thread taking a different job in each round.
  for (size_t round = 0; round < 3; ++round) {
    std::vector<Outcome> parallel(list.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < list.size(); ++t) {
      const size_t i = (t + round) % list.size();
      threads.emplace_back([&, i] { parallel[i] = render(dir, list[i], i); });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < list.size(); ++i) expectSame(sequential[i], parallel[i], i);
  }
}

}  // namespace
