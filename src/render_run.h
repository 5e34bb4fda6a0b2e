// One rendering from start to end without the host: the option values in,
// the job file read line by line, the time estimate closed, the picture
// cropped and written, the outcome and the renderer's figures out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "line_intake.h"
#include "line_reader.h"
#include "preview_renderer.h"
#include "reading.h"
#include "render_options.h"
#include "render_result.h"

// Called now and then while the job file is read: the work done so far out
// of the whole (bytes of the file read, counted for each pass of a run that
// reads it twice; the whole is 0 when unknown) and the lines the pass under
// way has taken.
using ProgressFn = std::function<void(uint64_t bytesRead, uint64_t fileSize, int32_t lines)>;

// Stores the option values in a fresh renderer, as a rendering begins.
void storeOptions(PreviewRenderer& r, const RenderOptions& options);

// Takes every line of an open job into the intake, then ends its reading's
// timing and the reading. A job of at least secondThreadFrom bytes is drawn
// on a second thread meanwhile, unless something is to be printed along the
// way. When the reader is stopped (LineReader::watch) the run ends there,
// the drawing thread too, and the timing is left open.
void readJob(LineIntake& intake, LineReader& reader, uint64_t secondThreadFrom,
             const ProgressFn& progress = nullptr);

// The threads a reading may use: a second one for the drawing, as above, and
// for a job of at least parallelFrom bytes readThreads threads (0: as many as
// the cores left free by the reading and drawing threads) that cut its lines
// into words.
struct ReadThreads {
  uint64_t secondThreadFrom = uint64_t{1} << 20;
  uint64_t parallelFrom = UINT64_MAX;
  uint32_t readThreads = 0;
};
void readJob(LineIntake& intake, LineReader& reader, const ReadThreads& threads,
             const ProgressFn& progress = nullptr);

// What a run of some options would make, found by its first pass alone and
// without output: for the messages of the command-line tool when a run
// fails.
struct JobSurvey {
  bool opened = false;       // the job could be opened
  bool drawn = false;        // something is drawn
  std::string nothingDrawn;  // when nothing is: why, in words for a message
  Bounds bounds;
  double density = 0.0;  // the density the run would use
  // The canvas the run would make, in pixels, before the crop; 0 when no
  // header line and no fit sizes one.
  int64_t canvasWidth = 0, canvasHeight = 0;
};

JobSurvey surveyJob(const RenderOptions& options);

// The reading the dialect option names, made for a first pass or for the
// drawing pass: the one place a reading is chosen.
std::unique_ptr<Reading> makeReading(const RenderOptions& options, bool firstPass);

// The reading and the timing of a run of these options, chosen as
// renderJob chooses them: the options and the reading's defaults stored in
// r, and for a reading that reads twice its first pass read from the job.
// For the programs that drive a run's stages one by one.
struct RunParts {
  std::unique_ptr<Reading> reading;
  std::unique_ptr<Timing> timing;
};
RunParts prepareRun(PreviewRenderer& r, const RenderOptions& options);

// Runs one rendering. Prints what the call prints; never throws. With a
// reading that reads twice (the standard one), `fit` or `maxSize` it reads
// the job twice: a first pass finds the drawn bounds and what weighs the
// burns, the second draws. With
// options.stop set before it starts, it prints nothing and reads nothing.
RenderResult renderJob(const RenderOptions& options, const ProgressFn& progress = nullptr);

// Sets the character-type locale as every call does.
void setRenderLocale();
