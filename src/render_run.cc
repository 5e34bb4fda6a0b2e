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
#include "gcode_tokenizer.h"
#include "grbl_interpreter.h"
#include "line_intake.h"
#include "line_reader.h"
#include "parallel_reader.h"
#include "picture_fit.h"
#include "png_writer.h"
#include "rasterizer.h"
#include "render_worker.h"
#include "time_estimator.h"

void setRenderLocale() { std::setlocale(LC_CTYPE, ".UTF-8"); }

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
  r.autoAbs = o.autoAbs;
  r.maxPixels = o.maxPixels;
  c.antialiasing = false;
  r.rapidFeed = o.rapidFeed;
  // The standard reading hands burns over as shares of full power, 0 to 1000.
  if (o.dialect == Dialect::Grbl) c.powerFactor = 1.0;
}

namespace {

constexpr int32_t kProgressEvery = 65536;  // lines between progress reports

RenderResult resultOf(const PreviewRenderer& r, RenderOutcome outcome) {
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
  if (r.grbl) {
    res.standardReading = true;
    res.warnings = r.grbl->warnings();
    res.firmwareTiming = r.grbl->firmwareTiming();
    res.fullStops = r.grbl->fullStops();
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

void readJob(PreviewRenderer& r, LineReader& reader, uint64_t secondThreadFrom,
             const ProgressFn& progress) {
  ReadThreads threads;
  threads.secondThreadFrom = secondThreadFrom;
  readJob(r, reader, threads, progress);
}

void readJob(PreviewRenderer& r, LineReader& reader, const ReadThreads& threads,
             const ProgressFn& progress) {
  const RenderConfig& c = r.config;
  // The options and the caller's settings were written straight into the
  // config: the drawing record is built afresh from them.
  drawingMayHaveChanged(r);
  RunningCall running;
  RenderWorker worker;
  worker.watch(reader.watched());
  if (r.grbl) r.grbl->watch(reader.watched());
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
  // The standard reading keeps its own line intake on this thread.
  const unsigned cutters = r.grbl || !reader.readableAt()
                               ? 0
                               : cuttingThreadsFor(size, threads.parallelFrom, threads.readThreads,
                                                   spare > 0 ? spare - 1 : 0);
  if (cutters > 0) {
    takeLinesInParallel(r, reader, cutters, [&](uint64_t taken, int32_t lines) {
      if (progress && (untilProgress -= lines) <= 0) {
        untilProgress = kProgressEvery;
        progress(taken, reader.fileSize(), r.totalLines);
      }
    });
  }
  LineWords words;
  std::string_view line;
  // A line longer than the reader's limit, or one that memory cannot hold to
  // read it or to cut it into words, is reported and passed over; the lines
  // after it are read as usual.
  uint64_t tooLong = 0, dropped = 0;
  auto reportDropped = [&] {
    for (; tooLong < reader.longLines(); ++tooLong) {
      reportError(formatText("Error: processLine() line %d is longer than %llu bytes, skipped",
                             r.totalLines + 1, static_cast<unsigned long long>(reader.maxLine())));
    }
    for (; dropped < reader.droppedLines(); ++dropped) {
      reportError(formatText("Error: processLine() out of memory, line %d skipped",
                             r.totalLines + 1));
    }
  };
  while (reader.next(line)) {
    reportDropped();
    try {
      processLine(r, line, words);
    } catch (const std::bad_alloc&) {
      reportError(formatText("Error: processLine() out of memory, line %d skipped", r.totalLines));
    }
    if (progress && --untilProgress == 0) {
      untilProgress = kProgressEvery;
      progress(reader.bytesRead(), reader.fileSize(), r.totalLines);
    }
  }
  reportDropped();
  if (reader.stopped()) return;  // the drawing thread has stopped drawing too
  recordMove(r, 0, 0, 0, 0, 0, 0, false, true);
  worker.finish();
  if (r.grbl) r.grbl->finish(r);
  if (progress) progress(reader.bytesRead(), reader.fileSize(), r.totalLines);
}

namespace {

// Shares of a two-pass run's progress: the first pass reads and interprets
// every line without drawing, about a third of the work of the second.
constexpr uint64_t kFirstPassShare = 1, kSecondPassShare = 3;

// What the first pass of a run finds for the second.
struct FirstPass {
  Bounds bounds;         // drawn bounds, as the second pass will find them
  RenderConfig config;   // the settings once the last line is read
  GrblJobTraits traits;  // standard reading only
  GrblPower power;       // standard reading only
};

// Whether a run reads the job twice: the standard reading, to weigh its
// burns; a fitted or size-limited picture, to know the drawn bounds. A bounds
// pass has no picture to fit.
bool twoPasses(const RenderOptions& o) {
  return o.dialect == Dialect::Grbl || (!o.fastDetectBounds && (o.fit || o.maxSize > 0));
}

// Where a job that cannot be read twice is copied to.
std::string temporaryFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// The machine settings the standard reading runs with: the machine option's,
// or the firmware's defaults when it is bad, said once, by the drawing pass.
MachineSettings machineOf(const RenderOptions& o, bool quiet) {
  MachineSettings machine;
  const std::string why = applyMachineText(o.machine, machine);
  if (why.empty()) return machine;
  if (!quiet) {
    reportError("Warning: machine option not taken, " + why + "; the firmware's defaults are used");
  }
  return MachineSettings();
}

// The first pass: every line read as the second pass reads it, but only the
// bounds, the settings and the standard reading's traits are gathered, and
// nothing is printed.
FirstPass firstPass(const RenderOptions& o, LineReader& reader, const ProgressFn& progress) {
  QuietReports quiet;
  PreviewRenderer f;
  storeOptions(f, o);
  f.config.fastDetectBounds = true;
  // No picture is made: at this density every canvas is 0 pixels wide.
  f.config.density = std::numeric_limits<double>::min();
  GrblReading scan;
  if (o.dialect == Dialect::Grbl) {
    // The arc tolerance cuts arcs into the chords that widen the bounds.
    scan.setMachine(machineOf(o, true), false, o.maxPower);
    scan.startFirstPass();
    f.grbl = &scan;
  }
  if (!o.header.empty()) takeHeaderLine(f, "# " + o.header, 0);
  readJob(f, reader, 0, progress);

  FirstPass p;
  p.config = f.config;
  p.config.density = o.density;
  p.config.fastDetectBounds = o.fastDetectBounds;
  p.bounds = f.bounds;
  if (o.dialect == Dialect::Grbl) {
    p.traits = scan.traits();
    p.power = decideGrblPower(p.traits, o.maxPower);
    p.bounds = grblDrawnBounds(p.traits, p.power);
    if (!drewSomething(p.bounds)) p.bounds = Bounds();
  }
  return p;
}

// Why nothing is drawn, in words for a message.
std::string nothingDrawnReason(const RenderOptions& o, const FirstPass& p) {
  if (o.dialect == Dialect::Grbl) return grblNothingDrawnReason(p.traits, p.power);
  return "no move burns: every move has power 0 (S0 or no S) or is a G0 move";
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
  if (!reader.open(options.input, options.maxLineBytes)) return s;
  s.opened = true;
  const FirstPass p = firstPass(options, reader, nullptr);
  s.bounds = p.bounds;
  s.drawn = drewSomething(p.bounds);
  if (!s.drawn) s.nothingDrawn = nothingDrawnReason(options, p);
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

RenderResult renderJob(const RenderOptions& options, const ProgressFn& progress) {
  PreviewRenderer r;
  if (stopRequested(options)) return resultOf(r, RenderOutcome::Aborted);
  storeOptions(r, options);
  if (r.config.verbose) r.config.printConfig();
  printOut("input file : " + std::string(asCString(options.input)) + "\n");

  LineReader reader;
  if (!reader.open(options.input, options.maxLineBytes))
    return resultOf(r, RenderOutcome::InputNotFound);
  reader.watch(options.stop);

  // A run of two passes reports the first as the start of its progress and
  // the second as the rest.
  ProgressFn firstShare, secondShare = progress;
  if (progress && twoPasses(options)) {
    constexpr uint64_t shares = kFirstPassShare + kSecondPassShare;
    firstShare = [&](uint64_t bytes, uint64_t size, int32_t lines) {
      progress(bytes * kFirstPassShare, size * shares, lines);
    };
    secondShare = [&](uint64_t bytes, uint64_t size, int32_t lines) {
      progress(size * kFirstPassShare + bytes * kSecondPassShare, size * shares, lines);
    };
  }

  FirstPass first;
  const bool reread = !twoPasses(options) || readFirstPass(options, reader, firstShare, first);
  if (reader.stopped()) return resultOf(r, RenderOutcome::Aborted);
  if (!reread) return resultOf(r, RenderOutcome::InputNotRereadable);
  GrblReading grbl;
  if (options.dialect == Dialect::Grbl) {
    grbl.setPower(first.power);
    grbl.setMachine(machineOf(options, false),
                    options.timing == Timing::Firmware && !r.config.fastDetectBounds,
                    options.maxPower);
    r.grbl = &grbl;
    grbl.begin(r);
  } else if (options.timing == Timing::Firmware && !r.config.fastDetectBounds) {
    reportError(
        "Warning: timing 'firmware' is a timing of the 'grbl' dialect; the native "
        "reading's estimate is given");
  }

  const bool fitting = options.fit && !options.fastDetectBounds;
  if (fitting && !drewSomething(first.bounds)) {
    reportError("Error: fit: nothing is drawn, so no picture is made: " +
                nothingDrawnReason(options, first));
    return resultOf(r, RenderOutcome::SaveFailed);
  }
  if (!options.fastDetectBounds && (options.fit || options.maxSize > 0)) {
    RenderConfig geometry = first.config;
    if (fitting) fitCanvas(geometry, first.bounds);
    r.config.density = densityWithin(geometry, first.bounds, options.maxSize, fitting);
  }
  // A fitted job of the native reading has no header of its own to say how
  // power turns grey: S 0 to 1000 give white to black, unless the caller's
  // header says otherwise.
  if (fitting && options.dialect == Dialect::Native) r.config.powerFactor = 1.0;

  if (fitting) {
    // The picture is made here, and header lines leave its place and size.
    r.fitBounds = &first.bounds;
    fitCanvas(r.config, first.bounds);
    initImageBuffer(r, false);
  }
  if (!options.header.empty()) takeHeaderLine(r, "# " + options.header, 0);

  ReadThreads threads;
  threads.secondThreadFrom = options.secondThreadFrom;
  threads.parallelFrom = options.parallelFrom;
  threads.readThreads = options.readThreads;
  readJob(r, reader, threads, secondShare);
  if (reader.stopped() || stopRequested(options)) return resultOf(r, RenderOutcome::Aborted);
  if (r.config.fastDetectBounds) return resultOf(r, RenderOutcome::Success);
  if (fitting && !drewSomething(r.bounds)) {
    // The first pass found burns that the drawing did not make: no blank
    // picture is passed off as the drawing.
    const char* faint = r.grbl ? r.grbl->faintBurnsReason() : nullptr;
    reportError("Error: fit: nothing is drawn, so no picture is made: " +
                (faint ? std::string(faint) : nothingDrawnReason(options, first)));
    return resultOf(r, RenderOutcome::SaveFailed);
  }

  if (r.config.verbose) {
    printOut(formatText("saveImage: Image height %d image width %d\n ", r.imageHeight,
                        r.imageWidth));
  }
  if (!r.imageData) {
    reportError("Error: saveImage(\"" + std::string(asCString(options.output)) +
                "\") Image data is null");
    return resultOf(r, RenderOutcome::SaveFailed);
  }
  if (r.config.clipImage) clipBound(r, options.stop);
  if (stopRequested(options)) return resultOf(r, RenderOutcome::Aborted);
  if (options.flipY.value_or(options.dialect == Dialect::Grbl) && !flipRows(r, options)) {
    return resultOf(r, RenderOutcome::Aborted);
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
  if (code == kPngStopped) return resultOf(r, RenderOutcome::Aborted);
  if (code != 0) {
    reportError("Error: saveImage(\"" + std::string(asCString(options.output)) + "\")" +
                saveImageErrorText(code));
    return resultOf(r, RenderOutcome::SaveFailed);
  }
  return resultOf(r, RenderOutcome::Success);
}
