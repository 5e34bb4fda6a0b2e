#include "render_run.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <new>
#include <thread>

#include "diagnostics.h"
#include "gcode_tokenizer.h"
#include "grbl_interpreter.h"
#include "line_intake.h"
#include "line_reader.h"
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
  }
  return res;
}

// Mirrors the picture top to bottom, row by row in place.
void flipRows(PreviewRenderer& r) {
  if (!r.imageData || r.imageWidth <= 0 || r.imageHeight <= 1) return;
  const size_t rowBytes = static_cast<size_t>(r.imageWidth) * 4;
  uint8_t* p = r.imageData.get();
  for (size_t top = 0, bottom = static_cast<size_t>(r.imageHeight) - 1; top < bottom;
       ++top, --bottom) {
    std::swap_ranges(p + top * rowBytes, p + (top + 1) * rowBytes, p + bottom * rowBytes);
  }
}

// The path as the C library would see it: up to its first NUL.
std::string_view asCString(const std::string& s) { return std::string_view(s.c_str()); }

}  // namespace

void readJob(PreviewRenderer& r, LineReader& reader, uint64_t secondThreadFrom,
             const ProgressFn& progress) {
  const RenderConfig& c = r.config;
  RenderWorker worker;
  const uint64_t size = reader.fileSize();
  if (!c.fastDetectBounds && !c.verbose && !c.debug && c.silent &&
      (secondThreadFrom == 0 || (size > 0 && size >= secondThreadFrom)) &&
      std::thread::hardware_concurrency() != 1) {
    worker.start(r);  // on one thread when it cannot start
  }
  LineWords words;
  std::string_view line;
  int32_t untilProgress = kProgressEvery;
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
  recordMove(r, 0, 0, 0, 0, 0, 0, false, true);
  worker.finish();
  if (r.grbl) r.grbl->finish(r);
  if (progress) progress(reader.bytesRead(), reader.fileSize(), r.totalLines);
}

RenderResult renderJob(const RenderOptions& options, const ProgressFn& progress) {
  PreviewRenderer r;
  storeOptions(r, options);
  if (r.config.verbose) r.config.printConfig();
  printOut("input file : " + std::string(asCString(options.input)) + "\n");

  LineReader reader;
  if (!reader.open(options.input, options.maxLineBytes))
    return resultOf(r, RenderOutcome::InputNotFound);

  GrblReading grbl;
  if (options.dialect == Dialect::Grbl) {
    // A first pass finds what weighs the burns: full power, and whether the
    // laser hangs on a fan output or knows no power at all.
    GrblJobTraits traits;
    LineReader firstPass;
    if (firstPass.open(options.input)) traits = scanGrblJob(firstPass);
    grbl.setPower(decideGrblPower(traits, options.maxPower));
    r.grbl = &grbl;
    grbl.begin(r);
  }

  if (!options.header.empty()) takeHeaderLine(r, "# " + options.header, 0);

  readJob(r, reader, options.secondThreadFrom, progress);
  if (r.config.fastDetectBounds) return resultOf(r, RenderOutcome::Success);

  if (r.config.verbose) {
    printOut(formatText("saveImage: Image height %d image width %d\n ", r.imageHeight,
                        r.imageWidth));
  }
  if (!r.imageData) {
    reportError("Error: saveImage(\"" + std::string(asCString(options.output)) +
                "\") Image data is null");
    return resultOf(r, RenderOutcome::SaveFailed);
  }
  if (r.config.clipImage) clipBound(r);
  if (options.flipY.value_or(options.dialect == Dialect::Grbl)) flipRows(r);
  const uint32_t width = uint32_t(r.imageWidth), height = uint32_t(r.imageHeight);
  const bool fast = options.fastPng;
  unsigned code;
  try {
    code = options.pngMemory ? encodePng(r.imageData.get(), width, height, *options.pngMemory, fast)
                             : saveImage(options.output, r.imageData.get(), width, height, fast);
  } catch (const std::bad_alloc&) {
    code = 83;  // LodePNG's code for a failed allocation
  }
  if (code != 0) {
    reportError("Error: saveImage(\"" + std::string(asCString(options.output)) + "\")" +
                saveImageErrorText(code));
    return resultOf(r, RenderOutcome::SaveFailed);
  }
  return resultOf(r, RenderOutcome::Success);
}
