// One rendering from start to end without the host: the option values in,
// the job file read line by line, the time estimate closed, the picture
// cropped and written, the outcome and the renderer's figures out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "line_reader.h"
#include "preview_renderer.h"

// How motion lines are read: the native reading of jobs written for this
// system, or the standard one of laser firmware.
enum class Dialect { Native, Grbl };

// The option values of one call, with the defaults of an absent option.
struct RenderOptions {
  std::string input;
  std::string output;
  std::string material = "undefined";  // read but not used by any step
  double density = 10.0;
  double strokeWidth = 0.01;
  bool verbose = false;
  bool fastDetectBounds = false;
  double clipMargin = 0.0;
  int32_t drawPointMode = 2;
  bool isMaterialMode = false;
  double sharpThreshold = 0.1;
  bool clipImage = true;
  bool autoAbs = true;
  // A JSON object taken as a header line before the job's first line (line
  // number 0, not counted); empty for none.
  std::string header;
  // Writes the picture as 8-bit grey through a faster deflate instead of
  // LodePNG's default encoder; the decoded pixels are the same.
  bool fastPng = false;
  // When set, the PNG goes into this buffer and no file is written.
  std::vector<uint8_t>* pngMemory = nullptr;
  // Jobs of at least this many bytes are drawn and timed on a second thread
  // while their lines are read (with the same result); 0 for every job.
  uint64_t secondThreadFrom = uint64_t{1} << 20;
  Dialect dialect = Dialect::Native;
  // The S that burns black in the standard reading; 0 or less: the job's $30,
  // else the largest S of its burning moves.
  double maxPower = 0.0;
  double rapidFeed = 10000.0;  // mm/min of G0 moves in the standard reading
  // Mirrors the picture top to bottom, so that the largest Y is the top row;
  // unset: off in the native reading, on in the standard one.
  std::optional<bool> flipY;
};

enum class RenderOutcome { Success, InputNotFound, SaveFailed };

struct RenderResult {
  RenderOutcome outcome = RenderOutcome::Success;
  double totalTime = 0.0;
  int32_t totalLines = 0;
  double density = 0.0;
  double strokeWidth = 0.0;
  Bounds bounds;
  int32_t imageWidth = 0, imageHeight = 0;
  int32_t canvasWidth = 0, canvasHeight = 0;
  bool antialiasing = false;
  bool fastDetectBounds = false;
  bool standardReading = false;  // the job was read in the standard reading
  int32_t warnings = 0;  // lines that reading passed over
};

// Called now and then while the job file is read: bytes read so far, the
// file's size (0 when unknown) and the lines taken.
using ProgressFn = std::function<void(uint64_t bytesRead, uint64_t fileSize, int32_t lines)>;

// Stores the option values in a fresh renderer, as a rendering begins.
void storeOptions(PreviewRenderer& r, const RenderOptions& options);

// Takes every line of an open job into r and closes the time estimate. A job
// of at least secondThreadFrom bytes is drawn and timed on a second thread
// meanwhile, unless something is to be printed along the way.
void readJob(PreviewRenderer& r, LineReader& reader, uint64_t secondThreadFrom,
             const ProgressFn& progress = nullptr);

// Runs one rendering. Prints what the call prints; never throws.
RenderResult renderJob(const RenderOptions& options, const ProgressFn& progress = nullptr);

// Sets the character-type locale as every call does.
void setRenderLocale();
