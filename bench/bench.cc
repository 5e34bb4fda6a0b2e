// bench: times the host-free core on one job file against a floor, the
// least work any reader of the file must do, and prints the medians as JSON.
//
//   bench --job FILE [--runs N] [--out DIR] [--density N] [--only png]
//         [--dialect native|grbl] [--header JSON] [--timing estimate|firmware]
//       Each run times, in this order: the floor (one buffered read of the
//       file in 1 MiB pieces, split into lines, every number read with
//       std::from_chars); the bounds pass (renderJob with fastDetectBounds);
//       the stages of a rendering driven one by one (read and interpret with
//       the picture left out; read, interpret, time and draw as renderJob
//       does, drawing on a second thread for a big job, and the same on one
//       thread; the crop; the PNG by the default and the fast path);
//       LodePNG's own encoder on the same picture and the stage times of
//       the default PNG (pngLodePng, pngScan, pngRows, pngDeflate, pngChunks);
//       and the whole renderJob into memory with either PNG path.
//       In the standard reading interpretReading is interpret without its
//       first pass. --out DIR keeps the PNG of both paths as DIR/NAME.png and
//       DIR/NAME.fast.png. --only png times the two PNG paths alone (the
//       picture is rendered once). --dialect grbl reads the job in the
//       standard reading and times its first pass alone as well (firstPass);
//       --header JSON is the caller's header line (the canvas of a job
//       without one).
//
//   bench --only read --job FILE [--runs N] [--readThreads N] [--calls N] [--busy N]
//         [--modes NAME,...]
//       The reading alone, in the three ways a call may take: the floor;
//       bounds and boundsOneThread (renderJob with fastDetectBounds, lines
//       cut on several threads as a call chooses, or on one); renderNoPng
//       (read, interpret, time, draw and crop as a call chooses),
//       renderNoPngTwoThreads (with the drawing thread, lines cut on the
//       reading thread) and renderNoPngOneThread. --readThreads N forces N
//       cutting threads; --calls N runs N of each call at once on threads of
//       their own (each call's time counts: N samples a run), as a thread
//       pool does; --busy N keeps N other processes spinning meanwhile
//       (spareCores: the cores a call could spare as each run began, 0 when
//       it takes the one-thread path);
//       --secondThreadFrom BYTES sets the drawing thread's threshold of the
//       call's own choice (0 forces the thread);
//       --modes times only the named ways (floor, bounds, ...), each run in
//       the order given, for interleaved comparisons.
//
//   bench --only stop --job FILE [--runs N] [--density N]
//       The time from a stop to the end of a stage, for each stage a call
//       can be stopped in: the whole run (renderJob to a file, stopped at a
//       quarter, half and three quarters of its unstopped time: reading,
//       drawing, crop, PNG), the firmware timing of 200 slow moves of 4 m
//       (a job the bench writes), the crop, the default PNG on one thread and on
//       several, the fast PNG (each stopped at the same shares of its own
//       time), and a write into a FIFO that no process opens. Each gives
//       its unstopped time and the median and longest time from the stop
//       to the stage's end, in ms.
//
//   bench --peak --job FILE [--out DIR] [--density N]
//       Runs one whole rendering to a file in a child process per mode
//       (bounds, full, full with the fast PNG) and gives each child's peak
//       resident memory (ru_maxrss) and the size of its picture buffer.
//
// The renderer's own lines on standard output are sent to /dev/null; only
// the JSON reaches standard output.
#include <fcntl.h>
#include <lodepng.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "burn_dispatch.h"
#include "core_budget.h"
#include "gcode_tokenizer.h"
#include "line_intake.h"
#include "line_reader.h"
#include "output_file.h"
#include "png_encoder.h"
#include "png_writer.h"
#include "preview_renderer.h"
#include "rasterizer.h"
#include "reading_list.h"
#include "render_result.h"
#include "render_run.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int usage(const std::string& problem) {
  std::fprintf(stderr,
               "bench: %s\n"
               "usage: bench --job FILE [--runs N] [--out DIR] [--density N] [--only png]\n"
               "             [--dialect native|grbl] [--header JSON]\n"
               "             [--timing estimate|firmware]\n"
               "       bench --only stop --job FILE [--runs N] [--density N]\n"
               "       bench --peak --job FILE [--out DIR] [--density N]\n",
               problem.c_str());
  return 2;
}

// ---------------------------------------------------------------------------
// The floor

struct FloorCount {
  uint64_t lines = 0, numbers = 0;
  double sum = 0.0;  // keeps the conversions from being optimised away
};

void readNumbers(const char* p, const char* end, FloorCount& count) {
  while (p < end) {
    const char c = *p;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
      double v;
      auto [next, ec] = std::from_chars(p, end, v);
      if (ec == std::errc()) {
        count.sum += v;
        ++count.numbers;
        p = next;
        continue;
      }
    }
    ++p;
  }
}

__attribute__((noinline)) FloorCount floorPass(const std::string& path) {
  FloorCount count;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return count;
  std::vector<char> buf(size_t{1} << 20);
  size_t kept = 0;
  for (;;) {
    if (kept == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = ::read(fd, buf.data() + kept, buf.size() - kept);
    if (n <= 0) break;
    const char* p = buf.data();
    const char* end = p + kept + size_t(n);
    while (const void* hit = std::memchr(p, '\n', size_t(end - p))) {
      const char* lf = static_cast<const char*>(hit);
      readNumbers(p, lf, count);
      ++count.lines;
      p = lf + 1;
    }
    kept = size_t(end - p);
    std::memmove(buf.data(), p, kept);
  }
  if (kept > 0) {
    readNumbers(buf.data(), buf.data() + kept, count);
    ++count.lines;
  }
  ::close(fd);
  return count;
}

// ---------------------------------------------------------------------------
// The core, stage by stage

RenderOptions optionsFor(const std::string& job, double density, const std::string& dialect,
                         const std::string& header, TimingChoice timing) {
  RenderOptions o;
  o.input = job;
  o.density = density;
  o.dialect = dialect;
  o.header = header;
  o.timing = timing;
  return o;
}

// A renderer as renderJob starts one: the options stored, the reading and
// its timing chosen, a reading that reads twice given its first pass, the
// caller's header taken. Returns the seconds of the first pass.
double begin(PreviewRenderer& r, RunParts& parts, const RenderOptions& o) {
  const auto t0 = Clock::now();
  parts = prepareRun(r, o);
  const double firstPass = secondsSince(t0);
  if (!o.header.empty()) LineIntake(r, *parts.reading).takeCallersHeader("# " + o.header);
  return firstPass;
}

// The picture turned top to bottom where renderJob turns it.
void flipIfAsked(PreviewRenderer& r, Reading& reading, const RenderOptions& o) {
  if (!o.flipY.value_or(reading.flipsY()) || r.imageHeight <= 1) return;
  const size_t rowBytes = size_t(r.imageWidth) * 4;
  uint8_t* p = r.imageData.get();
  for (size_t top = 0, bottom = size_t(r.imageHeight) - 1; top < bottom; ++top, --bottom) {
    std::swap_ranges(p + top * rowBytes, p + (top + 1) * rowBytes, p + bottom * rowBytes);
  }
}

// Every line through the line intake. With draw clear, the picture is held
// aside while a motion line is handled, so that the reading times and
// bounds the moves but draws nothing; header lines see it as usual.
void readAll(PreviewRenderer& r, Reading& reading, const std::string& job, bool draw) {
  LineReader reader;
  if (!reader.open(job)) return;
  LineIntake intake(r, reading);
  std::string_view line;
  while (reader.next(line)) {
    if (draw || line.empty() || line[0] == '#') {
      intake.takeLine(line);
    } else {
      ImageBuffer aside = std::move(r.imageData);
      intake.takeLine(line);
      r.imageData = std::move(aside);
    }
  }
}

double median(std::vector<double> v);
uint64_t fileSize(const std::string& path);

ReadThreads readThreadsOf(const RenderOptions& o) {
  ReadThreads t;
  t.secondThreadFrom = o.secondThreadFrom;
  t.parallelFrom = o.parallelFrom;
  t.readThreads = o.readThreads;
  return t;
}

// The reading, drawing and crop of a call with these threads, in seconds.
double readDrawCrop(const RenderOptions& o, const ReadThreads& threads) {
  PreviewRenderer r;
  RunParts parts;
  const auto t0 = Clock::now();
  begin(r, parts, o);
  {
    LineReader reader;
    LineIntake intake(r, *parts.reading);
    if (reader.open(o.input)) readJob(intake, reader, threads);
  }
  if (r.imageData && r.config.clipImage) clipBound(r);
  flipIfAsked(r, *parts.reading, o);
  return secondsSince(t0);
}

// Stops stage() at shares of its unstopped time, runs times each: the
// unstopped time and the median and longest time from the stop to the end.
// stage gets the stop flag; prepare, untimed, sets up what it works on.
json timeStopOf(
    const std::function<void(const std::atomic<bool>*)>& stage, int runs,
    const std::function<void()>& prepare = [] {}) {
  std::vector<double> whole, after;
  for (int i = 0; i < runs; ++i) {
    prepare();
    const auto t0 = Clock::now();
    stage(nullptr);
    whole.push_back(secondsSince(t0));
  }
  const double unstopped = median(whole);
  for (double share : {0.25, 0.5, 0.75}) {
    for (int i = 0; i < runs; ++i) {
      prepare();
      std::atomic<bool> stop{false};
      Clock::time_point stoppedAt = Clock::now();
      std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(unstopped * share));
        stoppedAt = Clock::now();
        stop.store(true);
      });
      stage(&stop);
      const Clock::time_point end = Clock::now();
      stopper.join();
      // A stage that ended before its stop took no time to stop.
      after.push_back(std::max(0.0, std::chrono::duration<double>(end - stoppedAt).count()));
    }
  }
  return {{"unstoppedMs", unstopped * 1e3},
          {"medianMs", median(after) * 1e3},
          {"longestMs", *std::max_element(after.begin(), after.end()) * 1e3}};
}

json timeStops(const RenderOptions& base, int runs, const std::string& scratch) {
  json j;
  j["job"] = base.input;
  RenderOptions whole = base;
  whole.output = scratch + "/stop-run.png";
  j["run"] = timeStopOf(
      [&](const std::atomic<bool>* stop) {
        whole.stop = stop;
        renderJob(whole);
      },
      runs);
  ::unlink(whole.output.c_str());

  // The firmware timing of long slow moves, each of which its planner cuts
  // into the most segments a line may take: the stop is met in its loops.
  RenderOptions slow;
  slow.input = scratch + "/stop-slow.nc";
  slow.output = scratch + "/stop-slow.png";
  slow.dialect = "grbl";
  slow.timing = TimingChoice::Firmware;
  slow.fit = true;
  if (FILE* f = std::fopen(slow.input.c_str(), "w")) {
    std::fputs("M3 S500\n", f);
    for (int i = 0; i < 200; ++i) std::fputs(i % 2 ? "G1 X0 F1\n" : "G1 X4000 F1\n", f);
    std::fclose(f);
  }
  j["timing"] = timeStopOf(
      [&](const std::atomic<bool>* stop) {
        slow.stop = stop;
        renderJob(slow);
      },
      runs);
  ::unlink(slow.input.c_str());
  ::unlink(slow.output.c_str());

  // The picture once, drawn and not yet cropped.
  PreviewRenderer drawn;
  RunParts parts;
  begin(drawn, parts, base);
  {
    LineReader reader;
    LineIntake intake(drawn, *parts.reading);
    if (reader.open(base.input)) readJob(intake, reader, readThreadsOf(base));
  }
  if (!drawn.imageData) return j;
  const size_t bytes = drawn.imageDataSize;
  PreviewRenderer r;
  j["crop"] = timeStopOf([&](const std::atomic<bool>* stop) { clipBound(r, stop); }, runs,
                         [&] {
                           r.config = drawn.config;
                           r.bounds = drawn.bounds;
                           r.imageWidth = drawn.imageWidth;
                           r.imageHeight = drawn.imageHeight;
                           r.imageDataSize = drawn.imageDataSize;
                           r.imageData.reset(static_cast<uint8_t*>(std::malloc(bytes)));
                           std::memcpy(r.imageData.get(), drawn.imageData.get(), bytes);
                           drawingMayHaveChanged(r);
                         });
  const uint32_t w = uint32_t(drawn.imageWidth), h = uint32_t(drawn.imageHeight);
  const uint8_t* px = drawn.imageData.get();
  const unsigned threads = std::clamp(coresToSpare(), 1u, 8u);
  std::vector<uint8_t> png;
  j["pngDefaultOneThread"] = timeStopOf(
      [&](const std::atomic<bool>* stop) { encodeDefaultPng(px, w, h, png, nullptr, 1, stop); },
      runs);
  j["pngDefault"] = timeStopOf(
      [&](const std::atomic<bool>* stop) {
        encodeDefaultPng(px, w, h, png, nullptr, threads, stop);
      },
      runs);
  j["pngDefaultThreads"] = threads;
  j["pngFast"] =
      timeStopOf([&](const std::atomic<bool>* stop) { encodePng(px, w, h, png, true, stop); },
                 runs);

  // A FIFO that no process opens: the write would wait for ever, so only
  // the time after the stop counts.
  const std::string fifo = scratch + "/stop-out.fifo";
  ::unlink(fifo.c_str());
  if (::mkfifo(fifo.c_str(), 0600) == 0) {
    std::vector<double> after;
    for (int i = 0; i < runs; ++i) {
      std::atomic<bool> stop{false};
      Clock::time_point stoppedAt;
      std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stoppedAt = Clock::now();
        stop.store(true);
      });
      writeOutputFile(fifo, png.data(), png.size(), &stop);
      after.push_back(secondsSince(stoppedAt));
      stopper.join();
    }
    j["fifoNoReader"] = {{"medianMs", median(after) * 1e3},
                         {"longestMs", *std::max_element(after.begin(), after.end()) * 1e3}};
    ::unlink(fifo.c_str());
  }
  return j;
}

// Times of the reading alone (see the usage), each mode run `calls` times at
// once.
json timeReading(const RenderOptions& base, int runs, int calls,
                 const std::vector<std::string>& modes) {
  std::map<std::string, std::vector<double>> samples;
  auto atOnce = [&](const char* name, auto&& call) {
    if (!modes.empty() && std::find(modes.begin(), modes.end(), name) == modes.end()) return;
    std::vector<double> times(static_cast<size_t>(calls), 0.0);
    std::vector<std::thread> threads;
    for (int i = 0; i < calls; ++i) threads.emplace_back([&, i] { times[size_t(i)] = call(); });
    for (std::thread& t : threads) t.join();
    for (double t : times) samples[name].push_back(t);
  };
  const ReadThreads chosen = readThreadsOf(base);
  ReadThreads two = chosen, one = chosen;
  two.parallelFrom = one.parallelFrom = UINT64_MAX;
  two.secondThreadFrom = 0;
  one.secondThreadFrom = UINT64_MAX;
  std::vector<unsigned> spare;  // the cores a call could spare as each run began
  for (int run = 0; run < runs; ++run) {
    spare.push_back(coresToSpare());
    atOnce("floor", [&] {
      const auto t0 = Clock::now();
      floorPass(base.input);
      return secondsSince(t0);
    });
    for (bool parallel : {true, false}) {
      atOnce(parallel ? "bounds" : "boundsOneThread", [&] {
        RenderOptions o = base;
        o.fastDetectBounds = true;
        if (!parallel) o.parallelFrom = UINT64_MAX;
        const auto t0 = Clock::now();
        renderJob(o);
        return secondsSince(t0);
      });
    }
    atOnce("renderNoPng", [&] { return readDrawCrop(base, chosen); });
    atOnce("renderNoPngTwoThreads", [&] { return readDrawCrop(base, two); });
    atOnce("renderNoPngOneThread", [&] { return readDrawCrop(base, one); });
  }
  json j, med, all;
  j["job"] = base.input;
  j["bytes"] = fileSize(base.input);
  j["runs"] = runs;
  j["calls"] = calls;
  for (const auto& [name, v] : samples) {
    med[name] = median(v);
    all[name] = v;
  }
  j["median"] = med;
  j["samples"] = all;
  j["spareCores"] = spare;
  return j;
}

struct Stages {
  double interpretFirstPass = 0;  // the part of interpret before the first line is read
  double interpret = 0, readDraw = 0, readDrawOneThread = 0, crop = 0, pngDefault = 0, pngFast = 0;
  std::vector<uint8_t> png, fastPng;
  uint64_t imageBytes = 0;
  double pngLodePng = 0;    // LodePNG's own encoder on the same picture
  PngStageTimes pngStages;  // the default PNG's stages, from one more encode
};

Stages runStages(const RenderOptions& o, bool onlyPng) {
  Stages s;
  if (!onlyPng) {
    PreviewRenderer r;
    RunParts parts;
    auto t0 = Clock::now();
    s.interpretFirstPass = begin(r, parts, o);
    readAll(r, *parts.reading, o.input, false);
    parts.timing->finish(r);
    s.interpret = secondsSince(t0);
  }
  if (!onlyPng) {
    // The same on one thread, for the work it takes.
    PreviewRenderer r;
    RunParts parts;
    auto t0 = Clock::now();
    begin(r, parts, o);
    LineReader reader;
    LineIntake intake(r, *parts.reading);
    if (reader.open(o.input)) readJob(intake, reader, UINT64_MAX);
    s.readDrawOneThread = secondsSince(t0);
  }
  PreviewRenderer r;
  RunParts parts;
  auto t0 = Clock::now();
  begin(r, parts, o);
  {
    LineReader reader;
    LineIntake intake(r, *parts.reading);
    if (reader.open(o.input)) readJob(intake, reader, readThreadsOf(o));
  }
  s.readDraw = secondsSince(t0);
  s.imageBytes = r.imageDataSize;
  if (!r.imageData) return s;
  t0 = Clock::now();
  if (r.config.clipImage) clipBound(r);
  flipIfAsked(r, *parts.reading, o);
  s.crop = secondsSince(t0);
  const uint32_t w = uint32_t(r.imageWidth), h = uint32_t(r.imageHeight);
  t0 = Clock::now();
  encodePng(r.imageData.get(), w, h, s.png);
  s.pngDefault = secondsSince(t0);
  t0 = Clock::now();
  encodePng(r.imageData.get(), w, h, s.fastPng, true);
  s.pngFast = secondsSince(t0);
  {
    unsigned char* ref = nullptr;
    size_t refSize = 0;
    t0 = Clock::now();
    lodepng_encode_memory(&ref, &refSize, r.imageData.get(), w, h, LCT_RGBA, 8);
    s.pngLodePng = secondsSince(t0);
    std::free(ref);
    std::vector<uint8_t> again;
    encodeDefaultPng(r.imageData.get(), w, h, again, &s.pngStages);
  }
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::vector<uint8_t> decodeRgba(const std::vector<uint8_t>& png, unsigned& w, unsigned& h) {
  unsigned char* out = nullptr;
  std::vector<uint8_t> pixels;
  w = h = 0;
  if (lodepng_decode32(&out, &w, &h, png.data(), png.size()) == 0) {
    pixels.assign(out, out + size_t(w) * h * 4);
  }
  std::free(out);
  return pixels;
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// FNV-1a, 64 bits, as 16 hex digits.
std::string fnv1a64(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

std::string baseName(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

uint64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

json timeJob(const RenderOptions& base, int runs, const std::string& outDir, bool onlyPng) {
  // A reading that reads twice has its first pass timed apart.
  const bool readsTwice = makeReading(base, false)->readsTwice();
  std::map<std::string, std::vector<double>> samples;
  FloorCount floor;
  RenderResult full;
  std::vector<uint8_t> fullPng, fullFastPng;
  Stages last;
  for (int run = 0; run < runs; ++run) {
    if (!onlyPng) {
      auto t0 = Clock::now();
      floor = floorPass(base.input);
      samples["floor"].push_back(secondsSince(t0));

      RenderOptions bounds = base;
      bounds.fastDetectBounds = true;
      t0 = Clock::now();
      renderJob(bounds);
      samples["bounds"].push_back(secondsSince(t0));

      if (readsTwice) {
        PreviewRenderer scratch;
        t0 = Clock::now();
        prepareRun(scratch, base);
        samples["firstPass"].push_back(secondsSince(t0));
      }
    }

    Stages s = runStages(base, onlyPng);
    if (!onlyPng) {
      samples["interpret"].push_back(s.interpret);
      if (readsTwice) {
        samples["interpretReading"].push_back(s.interpret - s.interpretFirstPass);
      }
      samples["readDraw"].push_back(s.readDraw);
      samples["crop"].push_back(s.crop);
      samples["renderNoPng"].push_back(s.readDraw + s.crop);
      samples["renderNoPngOneThread"].push_back(s.readDrawOneThread + s.crop);
    }
    samples["pngDefault"].push_back(s.pngDefault);
    samples["pngFast"].push_back(s.pngFast);
    samples["pngLodePng"].push_back(s.pngLodePng);
    samples["pngScan"].push_back(s.pngStages.scan);
    samples["pngRows"].push_back(s.pngStages.rows);
    samples["pngDeflate"].push_back(s.pngStages.deflate);
    samples["pngChunks"].push_back(s.pngStages.chunks);
    last = std::move(s);

    if (!onlyPng) {
      RenderOptions o = base;
      o.pngMemory = &fullPng;
      auto t0 = Clock::now();
      full = renderJob(o);
      samples["full"].push_back(secondsSince(t0));

      o.fastPng = true;
      o.pngMemory = &fullFastPng;
      t0 = Clock::now();
      renderJob(o);
      samples["fullFast"].push_back(secondsSince(t0));
    }
  }

  json j;
  j["job"] = base.input;
  j["density"] = base.density;
  j["bytes"] = fileSize(base.input);
  j["runs"] = runs;
  j["imageBytes"] = last.imageBytes;
  json med, all;
  for (const auto& [name, v] : samples) {
    med[name] = median(v);
    all[name] = v;
  }
  j["median"] = med;
  j["samples"] = all;
  if (!onlyPng) {
    j["floorLines"] = floor.lines;
    j["floorNumbers"] = floor.numbers;
    j["result"] = resultJson(base, full);
    // The stages driven here must add up to what renderJob does.
    j["stagesMatchRenderJob"] = last.png == fullPng && last.fastPng == fullFastPng;
  }
  unsigned w1, h1, w2, h2;
  const std::vector<uint8_t> a = decodeRgba(last.png, w1, h1);
  const std::vector<uint8_t> b = decodeRgba(last.fastPng, w2, h2);
  j["imageSize"] = {{"width", w1}, {"height", h1}};
  j["fastPixelsEqual"] = !a.empty() && w1 == w2 && h1 == h2 && a == b;
  j["pixelsFnv"] = fnv1a64(a);
  j["pngBytes"] = last.png.size();
  j["fastPngBytes"] = last.fastPng.size();
  if (!outDir.empty()) {
    std::string name = baseName(base.input);
    if (onlyPng) name += "-d" + std::to_string(int(base.density * 10 + 0.5));
    writeBytes(outDir + "/" + name + ".png", last.png);
    writeBytes(outDir + "/" + name + ".fast.png", last.fastPng);
  }
  return j;
}

// ---------------------------------------------------------------------------
// Peak memory, one child process per mode

int childRender(const RenderOptions& base, const std::string& mode, const std::string& out,
                FILE* report) {
  RenderOptions o = base;
  o.output = out;
  o.fastDetectBounds = mode == "bounds";
  o.fastPng = mode == "fullFast";
  RenderResult r = renderJob(o);
  const uint64_t image = uint64_t(truncToInt32(r.canvasWidth * r.density)) *
                         uint64_t(truncToInt32(r.canvasHeight * r.density)) * 4;
  std::fprintf(report, "%llu\n", static_cast<unsigned long long>(image));
  return r.outcome == RenderOutcome::Success ? 0 : 1;
}

json peakOf(const std::string& self, const RenderOptions& base, const std::string& mode,
            const std::string& out) {
  int pipefd[2];
  json j;
  if (::pipe(pipefd) != 0) return j;
  const std::string density = std::to_string(base.density);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    ::dup2(pipefd[1], 3);
    std::vector<const char*> argv = {self.c_str(),    "--child",          mode.c_str(),
                                     "--job",         base.input.c_str(), "--density",
                                     density.c_str(), "--output",         out.c_str()};
    argv.insert(argv.end(), {"--dialect", base.dialect.c_str()});
    if (!base.header.empty()) argv.insert(argv.end(), {"--header", base.header.c_str()});
    if (base.timing == TimingChoice::Firmware) argv.insert(argv.end(), {"--timing", "firmware"});
    argv.push_back(nullptr);
    ::execv(self.c_str(), const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  char buf[64] = {};
  ssize_t n = ::read(pipefd[0], buf, sizeof buf - 1);
  ::close(pipefd[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  j["mode"] = mode;
  j["ok"] = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  j["maxRssBytes"] = uint64_t(ru.ru_maxrss) * 1024;
  j["imageBytes"] = n > 0 ? std::strtoull(buf, nullptr, 10) : 0;
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  std::string job, outDir, childMode, output, header;
  std::string dialect = "native";
  TimingChoice timing = TimingChoice::Estimate;
  int runs = 5;
  double density = 10.0;
  bool peak = false, onlyPng = false, onlyRead = false, onlyStop = false;
  int calls = 1, busy = 0;
  long readThreads = -1;
  long long secondThreadFrom = -1;
  std::vector<std::string> modes;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--peak") {
      peak = true;
      continue;
    }
    if (i + 1 >= argc) return usage("option " + key + " needs a value");
    const std::string value = argv[++i];
    if (key == "--job") {
      job = value;
    } else if (key == "--runs") {
      runs = std::max(1, std::atoi(value.c_str()));
    } else if (key == "--out") {
      outDir = value;
    } else if (key == "--density") {
      density = std::atof(value.c_str());
    } else if (key == "--only") {
      if (value != "png" && value != "read" && value != "stop") {
        return usage("--only takes png, read or stop");
      }
      onlyPng = value == "png";
      onlyRead = value == "read";
      onlyStop = value == "stop";
    } else if (key == "--readThreads") {
      readThreads = std::atol(value.c_str());
    } else if (key == "--modes") {
      for (size_t from = 0; from <= value.size();) {
        const size_t comma = std::min(value.find(',', from), value.size());
        if (comma > from) modes.push_back(value.substr(from, comma - from));
        from = comma + 1;
      }
    } else if (key == "--secondThreadFrom") {
      secondThreadFrom = std::atoll(value.c_str());
    } else if (key == "--calls") {
      calls = std::max(1, std::atoi(value.c_str()));
    } else if (key == "--busy") {
      busy = std::max(0, std::atoi(value.c_str()));
    } else if (key == "--dialect") {
      if (readingNamed(value).name != value) {
        return usage(std::string("--dialect takes ") + readingNamesText());
      }
      dialect = value;
    } else if (key == "--timing") {
      if (value != "estimate" && value != "firmware") {
        return usage("--timing takes estimate or firmware");
      }
      timing = value == "firmware" ? TimingChoice::Firmware : TimingChoice::Estimate;
    } else if (key == "--header") {
      header = value;
    } else if (key == "--child") {
      childMode = value;
    } else if (key == "--output") {
      output = value;
    } else {
      return usage("unknown option " + key);
    }
  }
  if (job.empty()) return usage("requires --job");
  if (::access(job.c_str(), R_OK) != 0) return usage("cannot read " + job);

  // The JSON goes to the standard output as it was; the renderer's lines go
  // to /dev/null (and a child's report to the pipe on fd 3).
  const int jsonFd = childMode.empty() ? ::dup(1) : 3;
  const int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, 1);
  FILE* report = ::fdopen(jsonFd, "w");

  setRenderLocale();
  RenderOptions base = optionsFor(job, density, dialect, header, timing);
  if (readThreads >= 0) {
    base.readThreads = uint32_t(readThreads);
    base.parallelFrom = readThreads == 0 ? base.parallelFrom : 0;
  }
  if (secondThreadFrom >= 0) base.secondThreadFrom = uint64_t(secondThreadFrom);
  if (!childMode.empty()) return childRender(base, childMode, output, report);

  json j;
  if (peak) {
    const std::string dir = outDir.empty() ? "/tmp" : outDir;
    const std::string out = dir + "/" + baseName(job) + ".peak.png";
    j["job"] = job;
    for (const char* mode : {"bounds", "full", "fullFast"}) {
      j["peak"].push_back(peakOf("/proc/self/exe", base, mode, out));
    }
    ::unlink(out.c_str());
  } else if (onlyStop) {
    j = timeStops(base, runs, outDir.empty() ? "/tmp" : outDir);
  } else if (onlyRead) {
    // Other work on the machine: processes that spin until they are ended,
    // each by its own id.
    std::vector<pid_t> spinners;
    for (int i = 0; i < busy; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (volatile uint64_t n = 0;; n = n + 1) {
        }
      }
      if (pid > 0) spinners.push_back(pid);
    }
    if (busy > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    j = timeReading(base, runs, calls, modes);
    j["busy"] = busy;
    for (pid_t pid : spinners) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } else {
    j = timeJob(base, runs, outDir, onlyPng);
  }
  std::fprintf(report, "%s\n", j.dump().c_str());
  std::fclose(report);
  return 0;
}
