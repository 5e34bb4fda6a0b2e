#include "render_run.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

#include "burn_dispatch.h"
#include "core_budget.h"
#include "diagnostics.h"
#include "firmware_timing.h"
#include "line_intake.h"
#include "line_reader.h"
#include "parallel_reader.h"
#include "picture_fit.h"
#include "png_writer.h"
#include "rasterizer.h"
#include "reading_list.h"
#include "render_worker.h"
#include "time_estimator.h"

void setRenderLocale() { std::setlocale(LC_CTYPE, ".UTF-8"); }

namespace {

ReadingSetup readingSetup(const RenderOptions& o, bool firstPass) {
  ReadingSetup s;
  s.firstPass = firstPass;
  s.autoAbs = o.autoAbs;
  s.maxPower = o.maxPower;
  s.machine = o.machine;
  return s;
}

}  // namespace

std::unique_ptr<Reading> makeReading(const RenderOptions& o, bool firstPass) {
  return readingNamed(o.dialect).make(readingSetup(o, firstPass));
}

void storeOptions(PreviewRenderer& r, const RenderOptions& o) {
  RenderConfig& c = r.config;
  c.density = o.density;
  c.spotSize = o.strokeWidth;
  c.verbose = o.verbose;
  c.fastDetectBounds = o.fastDetectBounds;
  c.clipMargin = o.clipMargin;
  c.drawPointMode = o.drawPointMode;
  c.isMaterialMode = o.isMaterialMode;
  c.drawPointSharpThreshold = o.sharpThreshold;
  c.clipImage = o.clipImage;
  r.maxPixels = o.maxPixels;
  c.antialiasing = false;
  r.rapidFeed = o.rapidFeed;
}

namespace {

constexpr int32_t kProgressEvery = 65536;  // lines between progress reports

// The one place the timing is chosen: the firmware's planner when asked for
// a reading it can time, else the estimate (which times nothing in a run
// that gathers the bounds alone).
std::unique_ptr<Timing> makeTiming(const RenderOptions& o, Reading& reading) {
  if (o.timing == TimingChoice::Firmware && !o.fastDetectBounds) {
    if (const MachineSettings* machine = reading.firmwareMachine()) {
      return std::make_unique<FirmwareTiming>(*machine);
    }
    reportError(
        "Warning: timing 'firmware' is a timing of the 'grbl' dialect; the native "
        "reading's estimate is given");
  }
  return std::make_unique<EstimateTiming>();
}

RenderResult resultOf(const PreviewRenderer& r, RenderOutcome outcome, Reading* reading = nullptr) {
  RenderResult res;
  res.outcome = outcome;
  res.totalTime = r.totalTime;
  res.totalLines = r.totalLines;
  res.density = r.config.density;
  res.strokeWidth = r.config.spotSize;
  res.bounds = r.bounds;
  res.imageWidth = r.imageWidth;
  res.imageHeight = r.imageHeight;
  res.canvasWidth = r.config.canvasWidth;
  res.canvasHeight = r.config.canvasHeight;
  res.antialiasing = r.config.antialiasing;
  res.fastDetectBounds = r.config.fastDetectBounds;
  if (reading) {
    const ReadingFigures f = reading->figures();
    res.standardReading = f.standardReading;
    res.warnings = f.warnings;
    res.firmwareTiming = reading->timing().firmware();
    res.fullStops = reading->timing().fullStops();
  }
  return res;
}

bool stopRequested(const RenderOptions& o) { return o.stop && o.stop->load(); }

// Mirrors the picture top to bottom, row by row in place: each pair of rows
// swapped through a small buffer, a piece at a time (whole copies run at
// memory speed; a byte-wise swap took six times as long). False when the
// stop flag, looked at every few thousand rows, ends it half done.
bool flipRows(PreviewRenderer& r, const RenderOptions& o) {
  constexpr size_t kBytesBetweenLooks = size_t{4} << 20;
  if (!r.imageData || r.imageWidth <= 0 || r.imageHeight <= 1) return true;
  const size_t rowBytes = static_cast<size_t>(r.imageWidth) * 4;
  const size_t rowsBetweenLooks = std::max<size_t>(1, kBytesBetweenLooks / rowBytes);
  uint8_t* p = r.imageData.get();
  uint8_t piece[4096];
  for (size_t top = 0, bottom = static_cast<size_t>(r.imageHeight) - 1; top < bottom;
       ++top, --bottom) {
    if (top % rowsBetweenLooks == 0 && stopRequested(o)) return false;
    uint8_t* a = p + top * rowBytes;
    uint8_t* b = p + bottom * rowBytes;
    for (size_t at = 0; at < rowBytes; at += sizeof piece) {
      const size_t n = std::min(sizeof piece, rowBytes - at);
      std::memcpy(piece, a + at, n);
      std::memcpy(a + at, b + at, n);
      std::memcpy(b + at, piece, n);
    }
  }
  return true;
}

// The path as the C library would see it: up to its first NUL.
std::string_view asCString(const std::string& s) { return std::string_view(s.c_str()); }

}  // namespace

void readJob(LineIntake& intake, LineReader& reader, uint64_t secondThreadFrom,
             const ProgressFn& progress) {
  ReadThreads threads;
  threads.secondThreadFrom = secondThreadFrom;
  readJob(intake, reader, threads, progress);
}

void readJob(LineIntake& intake, LineReader& reader, const ReadThreads& threads,
             const ProgressFn& progress) {
  PreviewRenderer& r = intake.renderer();
  Reading& reading = intake.reading();
  const RenderConfig& c = r.config;
  // The options and the caller's settings were written straight into the
  // config: the drawing record is built afresh from them.
  drawingMayHaveChanged(r);
  RunningCall running;
  RenderWorker worker;
  worker.watch(reader.watched());
  reading.timing().watch(reader.watched());
  const uint64_t size = reader.fileSize();
  // The drawing thread and the cutting threads share the cores the call can
  // spare beside the reading thread: a threshold of 0 forces the drawing
  // thread; a big job gets it when a core is free for it, and the cutting
  // threads get the cores left.
  const bool quiet = !c.fastDetectBounds && !c.verbose && !c.debug && c.silent;
  const uint64_t secondThreadFrom = threads.secondThreadFrom;
  const bool big = size > 0 && (size >= secondThreadFrom || size >= threads.parallelFrom);
  unsigned spare = big ? coresToSpare() : 0;
  if (quiet && (secondThreadFrom == 0 || (size > 0 && size >= secondThreadFrom && spare >= 2))) {
    if (secondThreadFrom != 0) --spare;
    worker.start(r);  // on one thread when it cannot start
  }
  int32_t untilProgress = kProgressEvery;
  // Only a reading that takes lines cut ahead gets cutting threads.
  const unsigned cutters = !reading.takesCutLines() || !reader.readableAt()
                               ? 0
                               : cuttingThreadsFor(size, threads.parallelFrom, threads.readThreads,
                                                   spare > 0 ? spare - 1 : 0);
  if (cutters > 0) {
    takeLinesInParallel(intake, reader, cutters, [&](uint64_t taken, int32_t lines) {
      if (progress && (untilProgress -= lines) <= 0) {
        untilProgress = kProgressEvery;
        progress(taken, reader.fileSize(), r.totalLines);
      }
    });
  }
  std::string_view line;
  // A line longer than the reader's limit, or one that memory cannot hold to
  // read it or to cut it into words, is reported and passed over; the lines
  // after it are read as usual.
  uint64_t tooLong = 0, dropped = 0;
  auto reportDropped = [&] {
    for (; tooLong < reader.longLines(); ++tooLong) intake.reportTooLong(reader.maxLine());
    for (; dropped < reader.droppedLines(); ++dropped) intake.reportOutOfMemory(r.totalLines + 1);
  };
  while (reader.next(line)) {
    reportDropped();
    try {
      intake.takeLine(line);
    } catch (const std::bad_alloc&) {
      intake.reportOutOfMemory(r.totalLines);
    }
    if (progress && --untilProgress == 0) {
      untilProgress = kProgressEvery;
      progress(reader.bytesRead(), reader.fileSize(), r.totalLines);
    }
  }
  reportDropped();
  if (reader.stopped()) return;  // the drawing thread has stopped drawing too
  reading.timing().finish(r);
  worker.finish();
  reading.finish(r);
  if (progress) progress(reader.bytesRead(), reader.fileSize(), r.totalLines);
}

namespace {

// Shares of a two-pass run's progress: the first pass reads and interprets
// every line without drawing, about a third of the work of the second.
constexpr uint64_t kFirstPassShare = 1, kSecondPassShare = 3;

// What the first pass of a run finds for the second.
struct FirstPass {
  Bounds bounds;                     // drawn bounds, as the second pass will find them
  RenderConfig config;               // the settings once the last line is read
  std::unique_ptr<Reading> reading;  // the reading that read it, for what it found
};

// Whether a run reads the job twice: for a reading that weighs its burns
// so; for a fitted or size-limited picture, to know the drawn bounds. A
// bounds pass has no picture to fit.
bool twoPasses(const RenderOptions& o, const Reading& reading) {
  return reading.readsTwice() || (!o.fastDetectBounds && (o.fit || o.maxSize > 0));
}

// Opens the job where the options name it: its bytes in memory, else the
// file `input`. False when the file cannot be read.
bool openJob(LineReader& reader, const RenderOptions& o) {
  if (o.job) {
    reader.openBytes(*o.job, o.maxLineBytes);
    return true;
  }
  return reader.open(o.input, o.maxLineBytes);
}

// Where a job that cannot be read twice is copied to.
std::string temporaryFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// The first pass: every line read as the second pass reads it, but only the
// bounds, the settings and what the reading gathers for itself are found,
// nothing is timed and nothing is printed.
FirstPass firstPass(const RenderOptions& o, LineReader& reader, const ProgressFn& progress) {
  QuietReports quiet;
  FirstPass p;
  PreviewRenderer f;
  p.reading = makeReading(o, true);
  storeOptions(f, o);
  p.reading->begin(f);
  f.config.fastDetectBounds = true;
  // No picture is made: at this density every canvas is 0 pixels wide.
  f.config.density = std::numeric_limits<double>::min();
  LineIntake intake(f, *p.reading);
  if (!o.header.empty()) intake.takeCallersHeader("# " + o.header);
  readJob(intake, reader, 0, progress);

  p.config = f.config;
  p.config.density = o.density;
  p.config.fastDetectBounds = o.fastDetectBounds;
  p.bounds = p.reading->drawnBounds(f);
  return p;
}

// Runs the first pass on an open reader and brings it back to the job's
// first line; false, with the message written, when the job cannot be read
// a second time. A job from a pipe or FIFO is copied into a temporary file as
// it is read.
bool readFirstPass(const RenderOptions& o, LineReader& reader, const ProgressFn& progress,
                   FirstPass& first) {
  if (!reader.rereadable() && !reader.keepCopy(temporaryFolder())) {
    reportError(
        "Error: the job comes from a pipe and is read twice, but no temporary copy of it "
        "can be made in " +
        temporaryFolder() + ": " + std::strerror(errno));
    return false;
  }
  first = firstPass(o, reader, progress);
  if (!reader.rewind()) {
    reportError("Error: the job is read twice, but it cannot be read again: " +
                std::string(std::strerror(errno)));
    return false;
  }
  return true;
}

}  // namespace

JobSurvey surveyJob(const RenderOptions& options) {
  JobSurvey s;
  s.density = options.density;
  LineReader reader;
  if (!openJob(reader, options)) return s;
  s.opened = true;
  const FirstPass p = firstPass(options, reader, nullptr);
  s.bounds = p.bounds;
  s.drawn = drewSomething(p.bounds);
  if (!s.drawn) s.nothingDrawn = p.reading->nothingDrawnReason();
  RenderConfig geometry = p.config;
  if (options.fit && s.drawn) fitCanvas(geometry, p.bounds);
  if (options.fit || options.maxSize > 0) {
    s.density = densityWithin(geometry, p.bounds, options.maxSize, options.fit && s.drawn);
    geometry.density = s.density;
    if (options.fit && s.drawn) fitCanvas(geometry, p.bounds);
  }
  const PixelSize canvas = canvasPixels(geometry, s.density);
  s.canvasWidth = canvas.width;
  s.canvasHeight = canvas.height;
  return s;
}

RunParts prepareRun(PreviewRenderer& r, const RenderOptions& options) {
  RunParts p;
  p.reading = makeReading(options, false);
  storeOptions(r, options);
  p.reading->begin(r);
  if (p.reading->readsTwice()) {
    LineReader reader;
    if (openJob(reader, options)) {
      p.reading->takeFirstPass(*firstPass(options, reader, nullptr).reading);
    }
  }
  p.timing = makeTiming(options, *p.reading);
  p.reading->timeWith(*p.timing);
  return p;
}

RenderResult renderJob(const RenderOptions& options, const ProgressFn& progress) {
  PreviewRenderer r;
  if (stopRequested(options)) return resultOf(r, RenderOutcome::Aborted);
  const std::unique_ptr<Reading> reading = makeReading(options, false);
  storeOptions(r, options);
  reading->begin(r);
  if (r.config.verbose) r.config.printConfig();
  printOut("input file : " +
           (options.job ? std::to_string(options.job->size()) + " bytes in memory"
                        : std::string(asCString(options.input))) +
           "\n");

  LineReader reader;
  if (!openJob(reader, options)) return resultOf(r, RenderOutcome::InputNotFound);
  reader.watch(options.stop);

  // A run of two passes reports the first as the start of its progress and
  // the second as the rest.
  const bool readTwice = twoPasses(options, *reading);
  ProgressFn firstShare, secondShare = progress;
  if (progress && readTwice) {
    constexpr uint64_t shares = kFirstPassShare + kSecondPassShare;
    firstShare = [&](uint64_t bytes, uint64_t size, int32_t lines) {
      progress(bytes * kFirstPassShare, size * shares, lines);
    };
    secondShare = [&](uint64_t bytes, uint64_t size, int32_t lines) {
      progress(size * kFirstPassShare + bytes * kSecondPassShare, size * shares, lines);
    };
  }

  FirstPass first;
  const bool reread = !readTwice || readFirstPass(options, reader, firstShare, first);
  if (reader.stopped()) return resultOf(r, RenderOutcome::Aborted);
  if (!reread) return resultOf(r, RenderOutcome::InputNotRereadable);
  if (first.reading) reading->takeFirstPass(*first.reading);
  const std::unique_ptr<Timing> timing = makeTiming(options, *reading);
  reading->timeWith(*timing);
  // Why nothing is drawn, as the first pass found it.
  const Reading& found = first.reading ? *first.reading : *reading;

  const bool fitting = options.fit && !options.fastDetectBounds;
  if (fitting && !drewSomething(first.bounds)) {
    reportError("Error: fit: nothing is drawn, so no picture is made: " +
                found.nothingDrawnReason());
    return resultOf(r, RenderOutcome::SaveFailed, reading.get());
  }
  if (!options.fastDetectBounds && (options.fit || options.maxSize > 0)) {
    RenderConfig geometry = first.config;
    if (fitting) fitCanvas(geometry, first.bounds);
    r.config.density = densityWithin(geometry, first.bounds, options.maxSize, fitting);
  }

  LineIntake intake(r, *reading);
  if (fitting) {
    reading->fitting(r);
    // The picture is made here, and header lines leave its place and size.
    r.fitBounds = &first.bounds;
    fitCanvas(r.config, first.bounds);
    initImageBuffer(r, false);
  }
  if (!options.header.empty()) intake.takeCallersHeader("# " + options.header);

  ReadThreads threads;
  threads.secondThreadFrom = options.secondThreadFrom;
  threads.parallelFrom = options.parallelFrom;
  threads.readThreads = options.readThreads;
  readJob(intake, reader, threads, secondShare);
  const auto result = [&](RenderOutcome outcome) { return resultOf(r, outcome, reading.get()); };
  if (reader.stopped() || stopRequested(options)) return result(RenderOutcome::Aborted);
  if (r.config.fastDetectBounds) return result(RenderOutcome::Success);
  if (fitting && !drewSomething(r.bounds)) {
    // The first pass found burns that the drawing did not make: no blank
    // picture is passed off as the drawing.
    const char* faint = reading->faintBurnsReason();
    reportError("Error: fit: nothing is drawn, so no picture is made: " +
                (faint ? std::string(faint) : found.nothingDrawnReason()));
    return result(RenderOutcome::SaveFailed);
  }

  if (r.config.verbose) {
    printOut(formatText("saveImage: Image height %d image width %d\n ", r.imageHeight,
                        r.imageWidth));
  }
  if (!r.imageData) {
    reportError("Error: saveImage(\"" + std::string(asCString(options.output)) +
                "\") Image data is null");
    return result(RenderOutcome::SaveFailed);
  }
  if (r.config.clipImage) clipBound(r, options.stop);
  if (stopRequested(options)) return result(RenderOutcome::Aborted);
  if (options.flipY.value_or(reading->flipsY()) && !flipRows(r, options)) {
    return result(RenderOutcome::Aborted);
  }
  const uint32_t width = uint32_t(r.imageWidth), height = uint32_t(r.imageHeight);
  const bool fast = options.fastPng;
  unsigned code;
  try {
    code = options.pngMemory
               ? encodePng(r.imageData.get(), width, height, *options.pngMemory, fast, options.stop)
               : saveImage(options.output, r.imageData.get(), width, height, fast, options.stop);
  } catch (const std::bad_alloc&) {
    code = 83;  // LodePNG's code for a failed allocation
  }
  if (code == kPngStopped) return result(RenderOutcome::Aborted);
  if (code != 0) {
    reportError("Error: saveImage(\"" + std::string(asCString(options.output)) + "\")" +
                saveImageErrorText(code));
    return result(RenderOutcome::SaveFailed);
  }
  return result(RenderOutcome::Success);
}
