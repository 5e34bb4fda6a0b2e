// What every stage of one rendering shares: the settings record filled by
// options and header lines, the picture, the drawn bounds, the line count,
// the position a reading and its timing share, and the time estimate's move
// queue and figures, which header lines set.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "draw_settings.h"

// Truncates toward zero to a signed 32-bit integer; NaN gives 0 and values
// beyond the range give the nearest end of it.
inline int32_t truncToInt32(double v) {
  if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int32_t>(v);
  if (v != v) return 0;
  return v < 0 ? INT32_MIN : INT32_MAX;
}

// Largest picture made by default, in pixels: 16383 x 16383.
inline constexpr uint64_t kDefaultMaxPixels = uint64_t{16383} * 16383;

struct Vec3 {
  double x = 0.0, y = 0.0, z = 0.0;
};

// Settings of one job; the field names are the labels of the settings dump.
struct RenderConfig {
  bool verbose = false;
  bool silent = true;       // hides the out-of-picture pixel warning
  double density = 10.0;    // pixels per job unit
  double rotateMode = 0.0;  // divisor of U values
  Vec3 offset;
  Vec3 start;
  bool renderSizeSet = false;
  int32_t canvasWidth = 0;  // job units, margins included
  int32_t canvasHeight = 0;
  double powerFactor = 0.0;
  double dotTime = 0.0;    // seconds per dot, from T words
  double uMoveTime = 0.0;  // fixed seconds per move in R7 jobs
  bool dotTimingMode = false;
  bool r7Mode = false;
  bool isBitmapMode = false;
  bool isWhiteMode = false;  // burned moves are drawn white (break-point section)
  char axis[2] = {0, 0};     // which letters the header's "keys" name; 'u' routes U words
  bool swapXY = false;
  bool knifeTestMode = false;
  double spotSize = 0.01;  // side of a line footprint, job units
  bool antialiasing = false;
  bool fastDetectBounds = false;  // gather bounds only: no timing, no drawing
  bool useFastLine = false;
  double dynDensity = 10.0;  // dots per job unit of the job's own raster
  double clipMargin = 0.0;   // white border in pixels around the crop
  bool isMaterialMode = false;
  int32_t drawPointMode = 0;  // pixel rule: 2 sharp, 0 darken only, other coverage with overwrite
  double drawPointSharpThreshold = 0.1;  // pixels
  int32_t bitmapMode = 0;                // 0 none, 1 grayscale, 100 another named mode
  bool debug = false;
  bool clipImage = true;
  double margin = 5.0;  // job units around the canvas

  // Writes the 28-line settings dump to standard output.
  void printConfig() const;
};

struct QueuedPoint {
  double x, y, z;
};

// Moves waiting to be timed together as one run. A run that grows long
// without a queue check is timed ahead in pieces as it streams (see
// time_estimator.cc): its timed points are dropped, and what the rest of the
// run needs from them is kept here, so the queue never holds more than a
// bounded number of points.
struct MoveQueue {
  double queueFeed = 0.0;
  double queueAccel = 0.0;
  // The points not yet timed, led by the last point of the part timed ahead.
  std::vector<QueuedPoint> moveQueue;
  // Points of the run timed ahead and dropped; the run so far has
  // droppedPoints + moveQueue.size() points.
  uint64_t droppedPoints = 0;
  double runLength = 0.0;               // length since the last corner, over the dropped points
  double angleHistory[2] = {0.0, 0.0};  // last two straight-on vertex angles, whole degrees
  // totalTime before the run's first piece was timed, while nothing but that
  // run has added to it since: an R7 marker met later makes the whole run
  // worth no time, and this is the total without it.
  double timeBeforeRun = 0.0;
  bool canRestoreTime = false;
};

// Drawn extent in machine coordinates; left > right means nothing was burned.
struct Bounds {
  double left = 1e10, top = 1e10, right = 0.0, bottom = 0.0;
};

// Whether bounds hold anything drawn.
inline bool drewSomething(const Bounds& b) { return b.left <= b.right && b.top <= b.bottom; }

// Widens bounds by a burned segment from (x0, y0) to (x1, y1): each side
// moves out to the start, then to the end, where they lie beyond it (a NaN
// moves no side).
inline void widenBounds(Bounds& b, double x0, double y0, double x1, double y1) {
  if (x0 < b.left) b.left = x0;
  if (x1 < b.left) b.left = x1;
  if (x0 > b.right) b.right = x0;
  if (x1 > b.right) b.right = x1;
  if (y0 < b.top) b.top = y0;
  if (y1 < b.top) b.top = y1;
  if (y0 > b.bottom) b.bottom = y0;
  if (y1 > b.bottom) b.bottom = y1;
}

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using ImageBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

class RenderWorker;

struct PreviewRenderer {
  int32_t imageWidth = 1024;
  int32_t imageHeight = 1024;
  ImageBuffer imageData;       // RGBA rows from the top; null until a header sizes the canvas
  uint32_t imageDataSize = 0;  // bytes of imageData
  RenderConfig config;
  // Largest picture made or cropped to, in pixels; 0 for no limit.
  uint64_t maxPixels = kDefaultMaxPixels;
  Bounds bounds;
  int32_t totalLines = 0;  // non-empty lines taken
  double totalTime = 0.0;  // seconds

  // Where the next move starts, the last command's number (0, 1 or 25 for a
  // move) and the feeds of the last rapid and work moves: the native reading
  // reads them as its modal state, and the time estimate times its runs by
  // them. A move carries them in one place (Timing::commitMove).
  double currentX = 0.0, currentY = 0.0;
  int8_t lastCommandNumber = 0;
  double feedRates[2] = {0.0, 0.0};  // slot 0 rapid, slot 1 work moves

  // The time estimate's figures, which header lines set, and its queue.
  double bitmapAccel = 2500.0;
  double vectorAccel = 280.0;
  double thresholdAngle = 175.0;  // degrees; a sharper corner ends a run
  MoveQueue queue;
  double rapidFeed = 10000.0;  // mm/min of G0 moves in the standard reading

  // When set, the burned segments and dots are drawn on this second thread,
  // in the job's order.
  RenderWorker* worker = nullptr;
  // When set, the canvas is fitted to these drawn bounds (found by a first
  // pass), and header lines change everything but its place and size.
  const Bounds* fitBounds = nullptr;
  // What burns on this thread are drawn with and into: drawTargetOf(*this)
  // as it was when last built, so that a burn does not build it again. A
  // change to what it is made of (the config's drawing settings, the
  // picture) is announced with drawingMayHaveChanged or settleDrawing
  // (burn_dispatch.h), which set drawTargetStale; the next burn rebuilds it.
  DrawTarget drawTarget{};
  bool drawTargetStale = true;
};

// The drawing settings of a settings record.
DrawSettings drawSettingsOf(const RenderConfig& c);

// The renderer's drawing settings and a view of its picture, as they are now.
DrawTarget drawTargetOf(const PreviewRenderer& r);
