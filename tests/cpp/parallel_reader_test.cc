// Lines cut into words on several threads give what one thread gives: the
// result to the bit, the PNG to the byte and the messages on standard error
// in the same order, for jobs that reach every rule of the line reader
// (carriage returns, NUL bytes, a last line without a line feed, lines over
// the limit, a line longer than a block) and every way a block's cut form
// fills up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "parallel_reader.h"
#include "render_run.h"
#include "test_support.h"

namespace {

using test_support::fileExists;
using test_support::Lcg;
using test_support::ScratchDir;
using test_support::writeFile;

struct Outcome {
  RenderResult result;
  std::vector<uint8_t> png;
  std::string errors;
};

// threads 0: the reading on one thread.
Outcome render(const std::string& path, RenderOptions o, uint32_t threads) {
  Outcome out;
  o.input = path;
  o.output = "unused.png";
  o.pngMemory = &out.png;
  o.parallelFrom = threads == 0 ? UINT64_MAX : 0;
  o.readThreads = threads;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  out.result = renderJob(o);
  out.errors = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  return out;
}

uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

void expectSame(const Outcome& one, const Outcome& par, const std::string& name) {
  EXPECT_EQ(par.result.outcome, one.result.outcome) << name;
  EXPECT_TRUE(par.png == one.png) << name << ": the PNG bytes differ";
  EXPECT_EQ(bits(par.result.totalTime), bits(one.result.totalTime))
      << name << ": " << par.result.totalTime << " vs " << one.result.totalTime;
  EXPECT_EQ(par.result.totalLines, one.result.totalLines) << name;
  EXPECT_EQ(bits(par.result.bounds.left), bits(one.result.bounds.left)) << name;
  EXPECT_EQ(bits(par.result.bounds.top), bits(one.result.bounds.top)) << name;
  EXPECT_EQ(bits(par.result.bounds.right), bits(one.result.bounds.right)) << name;
  EXPECT_EQ(bits(par.result.bounds.bottom), bits(one.result.bounds.bottom)) << name;
  EXPECT_EQ(par.result.imageWidth, one.result.imageWidth) << name;
  EXPECT_EQ(par.result.imageHeight, one.result.imageHeight) << name;
  EXPECT_EQ(par.errors, one.errors) << name << ": the messages differ";
}

std::string num(Lcg& rng, int below, int scale) {
  const int v = rng.below(size_t(below));
  return std::to_string(v / scale) + "." + std::to_string(v % scale);
}

// A job of random lines of every kind the intake tells apart, each ended by
// LF or CR LF: moves with every word letter, upper and lower case, spaces
// inside words, exponents and signs; G90/G91/G92, M3; empty lines; header
// lines (settings, a new canvas, bad JSON, comments); NUL bytes; lines over
// a limit of 200 bytes.
std::string randomJob(uint64_t seed, int lines) {
  Lcg rng(seed);
  std::string job =
      "# {\"renderSize\":{\"x\":0,\"y\":0,\"w\":40,\"h\":30},\"powerFactor\":1}\nG90\n";
  for (int i = 0; i < lines; ++i) {
    std::string line;
    switch (rng.below(20)) {
      case 0:
        line = "";
        break;
      case 1:
        line = "G0 X" + num(rng, 4000, 100) + " Y" + num(rng, 3000, 100);
        break;
      case 2:
        line = "g1x" + num(rng, 4000, 100) + "y" + num(rng, 3000, 100) + "s" +
               std::to_string(rng.below(1200)) + "f" + std::to_string(100 + rng.below(9000));
        break;
      case 3:
        line = "G25 X" + num(rng, 4000, 100) + " Y" + num(rng, 3000, 100) + " S" +
               std::to_string(rng.below(1001)) + (rng.below(3) == 0 ? " T150" : "");
        break;
      case 4:
        line = rng.below(2) ? "G91" : "G90";
        break;
      case 5:
        line = "M3 S" + std::to_string(rng.below(1001)) + " F" +
               std::to_string(500 + rng.below(5000));
        break;
      case 6:
        line = "# {\"powerFactor\":" + std::to_string(1 + rng.below(3)) + "}";
        break;
      case 7:
        line = rng.below(4) == 0 ? "# {\"renderSize\":{\"x\":-2,\"y\":0,\"w\":45,\"h\":30}}"
                                 : "# {not json";
        break;
      case 8:
        line = "G1 X1e1 Y-0.5e+1 Z" + num(rng, 50, 10) + " V" + std::to_string(rng.below(3) - 1);
        break;
      case 9:
        line = "G1 X 1 2 . 5 Y" + num(rng, 3000, 100) + " S" + std::to_string(rng.below(1001));
        break;
      case 10:
        line = "G1 X" + num(rng, 4000, 100) + std::string(1, '\0') + "Y7 S300";
        break;
      case 11:
        line = std::string(201 + rng.below(300), 'x');
        break;
      case 12:
        line = "G92 X" + num(rng, 100, 10);
        break;
      case 13:
        line = "X" + num(rng, 4000, 100) + " S" + std::to_string(rng.below(1001));
        break;
      case 14:
        line = "G1 U" + num(rng, 300, 10) + " R3 S500";
        break;
      default:
        line = "G1 X" + num(rng, 4000, 100) + " Y" + num(rng, 3000, 100) + " S" +
               std::to_string(rng.below(1001));
        break;
    }
    job += line + (rng.below(5) == 0 ? "\r\n" : "\n");
  }
  return job;
}

TEST(ParallelReader, RandomJobsAsOnOneThread) {
  ScratchDir dir;
  const std::string path = dir.file("job.gcode");
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::string job = randomJob(seed, 20000 + int(seed) * 3000);
    // Half of them end without a line feed, one with a carriage return.
    if (seed % 2 == 0) job += seed == 4 ? "G1 X3 Y3 S900\r" : "G1 X3 Y3 S900";
    writeFile(path, job);
    for (bool bounds : {false, true}) {
      RenderOptions o;
      o.maxLineBytes = 200;
      o.fastDetectBounds = bounds;
      o.drawPointMode = int32_t(seed % 3);
      const Outcome one = render(path, o, 0);
      ASSERT_EQ(one.result.outcome, RenderOutcome::Success);
      ASSERT_NE(one.errors.find("is longer than 200 bytes"), std::string::npos);
      for (uint32_t threads : {1u, 3u}) {
        expectSame(one, render(path, o, threads),
                   "seed " + std::to_string(seed) + (bounds ? ", bounds" : "") + ", " +
                       std::to_string(threads) + " threads");
      }
    }
  }
}

// Jobs shaped against the blocks: a line longer than a block (the reading
// goes on on one thread from there, with the reader's own handling of lines
// too long to hold), blocks that fill the room for cut lines, numbers or
// header lines before their end, a file that is one block to the byte.
TEST(ParallelReader, JobsShapedAgainstTheBlocks) {
  ScratchDir dir;
  const std::string head =
      "# {\"renderSize\":{\"x\":0,\"y\":0,\"w\":40,\"h\":30},\"powerFactor\":1}\nG90\nG0 X0 Y0\n";
  std::string moves;
  for (int i = 0; i < 30000; ++i)
    moves += "G1 X" + std::to_string(i % 40) + " Y" + std::to_string(i % 29) + " S600\n";
  struct Case {
    const char* name;
    std::string job;
    uint64_t maxLine;
  };
  std::string shortLines = head, manyWords = head, manyHeaders = head, oneBlock = head;
  for (int i = 0; i < 200000; ++i) shortLines += i % 2 ? "X3\n" : "X9\n";
  for (int i = 0; i < 20000; ++i) manyWords += "X1Y2S3F4Z5U6V7T8R9X2Y1\n";
  for (int i = 0; i < 5000; ++i) manyHeaders += "# c\nG1 X" + std::to_string(i % 40) + " S500\n";
  while (oneBlock.size() < (size_t{256} << 10) - 20) oneBlock += "G1 X5 Y5 S100\n";
  oneBlock += std::string((size_t{256} << 10) - 1 - oneBlock.size(), ' ') + "\n";
  std::vector<Case> cases = {
      {"a 300 KiB line in the middle", moves + std::string(300 << 10, 'y') + "\n" + moves, 0},
      {"a 300 KiB line over the limit", moves + std::string(300 << 10, 'y') + "\n" + moves, 100000},
      {"a 300 KiB header line last, no line feed", moves + "# " + std::string(300 << 10, 'h'), 0},
      {"short lines", shortLines, 0},
      {"many words a line", manyWords, 0},
      {"many header lines", manyHeaders, 0},
      {"one block to the byte", oneBlock, 0},
      {"one block and a line", oneBlock + "G1 X9 Y9 S900", 0},
      {"empty", "", 0},
      {"only line feeds", std::string(100000, '\n'), 0},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("job.gcode");
    writeFile(path, c.job);
    RenderOptions o;
    if (c.maxLine) o.maxLineBytes = c.maxLine;
    const Outcome one = render(path, o, 0);
    for (uint32_t threads : {1u, 2u, 5u}) {
      expectSame(one, render(path, o, threads),
                 std::string(c.name) + ", " + std::to_string(threads) + " threads");
    }
  }
}

TEST(ParallelReader, ProgressComesInOrderAndEndsAtTheFileSize) {
  ScratchDir dir;
  const std::string path = dir.file("job.gcode");
  const std::string job = randomJob(9, 300000);
  writeFile(path, job);
  RenderOptions o;
  o.input = path;
  o.output = dir.file("out.png");
  o.parallelFrom = 0;
  o.readThreads = 2;
  std::vector<uint64_t> bytes;
  std::vector<int32_t> lines;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const RenderResult res = renderJob(o, [&](uint64_t b, uint64_t size, int32_t n) {
    EXPECT_EQ(size, job.size());
    bytes.push_back(b);
    lines.push_back(n);
  });
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(res.outcome, RenderOutcome::Success);
  ASSERT_GT(bytes.size(), 3u);
  for (size_t i = 1; i < bytes.size(); ++i) {
    EXPECT_LE(bytes[i - 1], bytes[i]);
    EXPECT_LE(lines[i - 1], lines[i]);
  }
  EXPECT_EQ(bytes.back(), job.size());
  EXPECT_EQ(lines.back(), res.totalLines);
}

TEST(ParallelReader, ExceptionFromTheProgressCallbackStopsTheThreads) {
  ScratchDir dir;
  const std::string path = dir.file("job.gcode");
  writeFile(path, randomJob(3, 400000));
  RenderOptions o;
  o.input = path;
  o.output = dir.file("out.png");
  o.parallelFrom = 0;
  o.readThreads = 4;
  o.secondThreadFrom = 0;
  int calls = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_THROW(renderJob(o,
                         [&](uint64_t, uint64_t, int32_t) {
                           if (++calls == 2) throw std::runtime_error("stop");
                         }),
               std::runtime_error);
  const RenderResult again = renderJob(o);
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(again.outcome, RenderOutcome::Success);
}

TEST(ParallelReader, AStopEndsTheReadingBetweenBlocks) {
  ScratchDir dir;
  const std::string path = dir.file("job.gcode");
  writeFile(path, randomJob(5, 400000));
  RenderOptions o;
  o.input = path;
  o.output = dir.file("out.png");
  o.parallelFrom = 0;
  o.readThreads = 3;
  std::atomic<bool> stop{false};
  o.stop = &stop;
  int32_t linesAtStop = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const RenderResult res = renderJob(o, [&](uint64_t, uint64_t, int32_t lines) {
    if (!stop.exchange(true)) linesAtStop = lines;
  });
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(res.outcome, RenderOutcome::Aborted);
  EXPECT_GT(linesAtStop, 0);
  EXPECT_EQ(res.totalLines, linesAtStop);  // not a line after the block of the stop
  EXPECT_FALSE(fileExists(o.output));
}

TEST(ParallelReader, SmallJobsAndSwitchedOffStayOnOneThread) {
  EXPECT_EQ(cuttingThreadsFor(1000, uint64_t{4} << 20, 0, 8), 0u);
  EXPECT_EQ(cuttingThreadsFor(uint64_t{1} << 30, UINT64_MAX, 3, 8), 0u);
  EXPECT_EQ(cuttingThreadsFor(0, 0, 3, 8), 0u);  // a pipe: no known size
  EXPECT_EQ(cuttingThreadsFor(10, 0, 3, 0), 3u);
  EXPECT_EQ(cuttingThreadsFor(uint64_t{1} << 30, 0, 0, 0), 0u);  // no core to spare
  EXPECT_EQ(cuttingThreadsFor(uint64_t{1} << 30, 0, 0, 2), 2u);
}

}  // namespace
