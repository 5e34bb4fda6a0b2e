// A run stopped from another thread through its stop flag, and job files
// read from a FIFO: a writer that comes late, a writer that never comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "line_reader.h"
#include "output_file.h"
#include "png_deflate.h"
#include "png_encoder.h"
#include "png_writer.h"
#include "render_run.h"
#include "run_support.h"
#include "test_support.h"

namespace {

using test_support::CapturedRun;
using test_support::fileExists;
using test_support::jobOptions;
using test_support::readFile;
using test_support::runCaptured;
using test_support::ScratchDir;
using test_support::writeFile;

// Long diagonals with a wide stroke: each line takes about a millisecond to
// draw, so the drawing falls far behind the reading and a stop finds work
// handed on and not yet drawn. At this size the drawing runs on a second
// thread. The M3 line turns the laser on in the standard reading; the native
// one passes over it.
std::string slowJob(int lines) {
  std::string s = R"(# {"renderSize":{"x":0,"y":0,"w":200,"h":200},"powerFactor":1})"
                  "\nG90\nM3 S1000\nG0 X0 Y0\nG1 F6000 S1000\n";
  for (int i = 0; i < lines; ++i) {
    s += i % 2 ? "G1 X" + std::to_string(i % 7) + " Y" + std::to_string(200 - i % 5)
               : "G1 X" + std::to_string(200 - i % 3) + " Y" + std::to_string(i % 11);
    s += '\n';
  }
  return s;
}

// Whether a descriptor of this process other than `other` is open on path.
bool openHere(const std::string& path, int other) {
  for (int fd = 0; fd < 1024; ++fd) {
    char link[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
    if (fd != other && n > 0 && std::string(link, size_t(n)) == path) return true;
  }
  return false;
}

// Runs o with a stop flag that another thread sets once ready() is true.
// The calls these tests stop cannot end on their own, so a stop that is not
// heeded shows as a test that never ends (ctest's time limit names it).
template <typename Ready>
CapturedRun runAndStop(RenderOptions o, Ready ready) {
  std::atomic<bool> stop{false};
  o.stop = &stop;
  std::thread stopper([&] {
    ready();
    stop.store(true);
  });
  CapturedRun run = runCaptured(o);
  stopper.join();
  return run;
}

TEST(RenderStop, AStopBeforeTheRunReadsAndPrintsNothing) {
  ScratchDir dir;
  RenderOptions o = jobOptions(dir, slowJob(10));
  std::atomic<bool> stop{true};
  o.stop = &stop;
  const CapturedRun r = runCaptured(o);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.result.outcome, RenderOutcome::Aborted);
  EXPECT_FALSE(fileExists(o.output));
}

// Mid-run, on one thread and with the drawing thread, in both readings: the
// job comes through a FIFO that the test holds open after its lines, so the
// run has read and handed on thousands of wide strokes and can only end by
// its stop; it writes nothing and leaves the earlier picture as it was.
TEST(RenderStop, AStopMidRunEndsItAndWritesNothing) {
  ScratchDir dir;
  const std::string text = slowJob(5000);
  struct Case {
    const char* name;
    uint64_t secondThreadFrom;
    const char* dialect;
  } cases[] = {
      {"one thread", uint64_t{1} << 40, "native"},
      {"drawing thread", 0, "native"},
      {"standard reading", 0, "grbl"},
  };
  for (const Case& c : cases) {
    RenderOptions o;
    o.input = dir.file("job.fifo");
    o.output = dir.file("out.png");
    o.strokeWidth = 30;
    o.secondThreadFrom = c.secondThreadFrom;
    o.dialect = c.dialect;
    writeFile(o.output, "earlier picture");
    ASSERT_EQ(mkfifo(o.input.c_str(), 0600), 0);
    const int holder = ::open(o.input.c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    // Every byte written but the last pipeful has been read once the write
    // returns; the FIFO, held open, never ends.
    const CapturedRun r = runAndStop(o, [&] {
      size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = ::write(holder, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
    });
    ::close(holder);
    ::unlink(o.input.c_str());
    EXPECT_EQ(r.result.outcome, RenderOutcome::Aborted) << c.name;
    EXPECT_TRUE(readFile(o.output) == "earlier picture") << c.name;
    EXPECT_EQ(dir.entries().size(), 1u) << c.name << ": no temporary file is left";
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// A FIFO whose writer opens it only after the reading has begun gives its
// lines, as a file would; the reader never takes the missing writer for an
// empty job.
TEST(RenderStop, AFifoIsReadOnceItsWriterComes) {
  ScratchDir dir;
  const std::string fifo = dir.file("job.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader opens the FIFO before any writer exists; the writer comes
  // after it and sends its lines in three writes.
  std::atomic<bool> stop{false};
  LineReader reader;
  ASSERT_TRUE(reader.open(fifo));
  reader.watch(&stop);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    const std::string lines = "G90\nG1 X1 Y1\n";
    for (int i = 0; i < 3; ++i) (void)::write(fd, lines.data(), lines.size());
    ::close(fd);
  });
  int count = 0;
  std::string_view line;
  while (reader.next(line)) {
    EXPECT_EQ(line, count % 2 ? "G1 X1 Y1" : "G90");
    ++count;
  }
  writer.join();
  EXPECT_EQ(count, 6);
  EXPECT_FALSE(reader.stopped());
}

// A FIFO that no writer ever opens: the open does not wait, and the run,
// stuck waiting for the first byte, ends soon after its stop.
TEST(RenderStop, AFifoWithNoWriterCanBeStopped) {
  ScratchDir dir;
  RenderOptions o;
  o.input = dir.file("job.fifo");
  o.output = dir.file("out.png");
  ASSERT_EQ(mkfifo(o.input.c_str(), 0600), 0);
  const CapturedRun r = runAndStop(o, [&] {
    while (!openHere(o.input, -1)) std::this_thread::yield();
  });
  EXPECT_EQ(r.result.outcome, RenderOutcome::Aborted);
  EXPECT_FALSE(fileExists(o.output));
  EXPECT_EQ(r.out, "input file : " + o.input + "\n");
}

}  // namespace

namespace {

// A picture of many greys and a white ground, as the renderer draws: big
// enough for several deflate blocks and several pieces between looks at the
// stop flag.
std::vector<uint8_t> greyPicture(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgba(size_t(w) * h * 4, 255);
  uint32_t x = 12345;
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    x = x * 1103515245u + 12345u;
    if ((x >> 20) % 3 == 0) {
      const uint8_t level = uint8_t((i / 7 + (x >> 24)) % 256);
      rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = level;
    }
  }
  return rgba;
}

// Every stage of the encoding, with the stop flag set: each ends with
// kPngStopped and no bytes, on one thread and on several; with the flag
// given but not set the default PNG is the same as without it.
TEST(RenderStop, EveryEncodingStageEndsOnTheStopFlag) {
  const uint32_t w = 1500, h = 1100;
  const std::vector<uint8_t> rgba = greyPicture(w, h);
  std::atomic<bool> stop{true};
  for (unsigned threads : {1u, 4u}) {
    std::vector<uint8_t> png{1, 2, 3};
    EXPECT_EQ(encodeDefaultPng(rgba.data(), w, h, png, nullptr, threads, &stop), kPngStopped);
    EXPECT_TRUE(png.empty()) << threads;
    std::vector<uint8_t> zlib{1};
    EXPECT_EQ(compressRows(rgba.data(), rgba.size(), zlib, threads, &stop), kPngStopped);
    EXPECT_TRUE(zlib.empty()) << threads;
  }
  std::vector<uint8_t> fast;
  EXPECT_EQ(encodePng(rgba.data(), w, h, fast, true, &stop), kPngStopped);
  EXPECT_TRUE(fast.empty());

  std::atomic<bool> notSet{false};
  std::vector<uint8_t> plain, watched;
  ASSERT_EQ(encodeDefaultPng(rgba.data(), w, h, plain, nullptr, 4), 0u);
  ASSERT_EQ(encodeDefaultPng(rgba.data(), w, h, watched, nullptr, 4, &notSet), 0u);
  EXPECT_TRUE(plain == watched);
  std::vector<uint8_t> fastPlain, fastWatched;
  ASSERT_EQ(encodePng(rgba.data(), w, h, fastPlain, true), 0u);
  ASSERT_EQ(encodePng(rgba.data(), w, h, fastWatched, true, &notSet), 0u);
  EXPECT_TRUE(fastPlain == fastWatched);
}

// The output side: a FIFO that no process opens and one whose pipe is full
// end on the stop flag (without it these writes never end); into the full
// pipe the flag is set only once the writer has the FIFO open, so that the
// write waits for room first. A regular file is left as it was, with no
// temporary file beside it.
TEST(RenderStop, AnOutputThatWaitsEndsOnTheStopFlag) {
  ScratchDir dir;
  const std::string fifo = dir.file("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<uint8_t> bytes(256 << 10, 7);
  for (const bool full : {false, true}) {
    int holder = -1;
    if (full) {
      holder = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      ASSERT_GE(holder, 0);
      const std::vector<uint8_t> junk(65536, 1);
      while (::write(holder, junk.data(), junk.size()) > 0) {
      }
    }
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
      while (full && !openHere(fifo, holder)) std::this_thread::yield();
      stop.store(true);
    });
    EXPECT_EQ(writeOutputFile(fifo, bytes.data(), bytes.size(), &stop), kOutputStopped) << full;
    stopper.join();
    if (holder >= 0) ::close(holder);
  }

  const std::string file = dir.file("out.png");
  writeFile(file, "earlier picture");
  std::atomic<bool> stop{true};
  EXPECT_EQ(writeOutputFile(file, bytes.data(), bytes.size(), &stop), kOutputStopped);
  EXPECT_TRUE(readFile(file) == "earlier picture");
  EXPECT_EQ(dir.entries().size(), 2u) << "no temporary file is left";
}

}  // namespace
