// What the fuzz targets of the standard reading, the planner and the line
// reader on several threads hold of one input: each check runs it and gives
// the first property that fails, in words, or "" when all hold. The targets
// stop on a failure; the regression test replays the saved inputs through
// the same checks.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// The planner keeps its ring of blocks and its step position to itself; the
// checks read them to see that the ring never holds more than it can and to
// bound the time of each move by its steps. It comes first, before any
// header that includes it.
#define private public
#include "motion_planner.h"
#undef private

#include "diagnostics.h"
#include "fuzz_input.h"
#include "picture_fit.h"
#include "render_run.h"

namespace fuzz_checks {

using fuzz_input::kInf;
using fuzz_input::kNaN;

// The job file a check writes its job into and the renderer reads.
struct JobFile {
  std::string path;
  void (*write)(const std::string& path, std::string_view bytes) = nullptr;
};

// Pictures beyond this many bytes are refused like failed allocations in the
// fuzz build; a crop that needs one leaves the picture uncropped.
constexpr uint64_t kMostPictureBytes = uint64_t{24} << 20;

inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool sameBounds(const Bounds& a, const Bounds& b) {
  return sameBits(a.left, b.left) && sameBits(a.top, b.top) && sameBits(a.right, b.right) &&
         sameBits(a.bottom, b.bottom);
}

inline std::string text(double v) { return formatNumber(v); }

inline std::string boundsText(const Bounds& b) {
  return "(" + text(b.left) + ", " + text(b.top) + ")-(" + text(b.right) + ", " + text(b.bottom) +
         ")";
}

inline std::string sizeText(int64_t w, int64_t h) {
  return std::to_string(w) + " x " + std::to_string(h);
}

// What two runs of one job must share: the outcome, the figures to the bit
// and the PNG to the byte.
inline std::string differences(const RenderResult& a, const std::vector<uint8_t>& pngA,
                               const RenderResult& b, const std::vector<uint8_t>& pngB) {
  if (a.outcome != b.outcome) return "the outcomes differ";
  if (pngA != pngB) return "the PNG bytes differ";
  if (!sameBits(a.totalTime, b.totalTime))
    return "the times differ: " + text(a.totalTime) + " and " + text(b.totalTime);
  if (a.totalLines != b.totalLines) return "the line counts differ";
  if (!sameBounds(a.bounds, b.bounds))
    return "the bounds differ: " + boundsText(a.bounds) + " and " + boundsText(b.bounds);
  if (a.imageWidth != b.imageWidth || a.imageHeight != b.imageHeight)
    return "the picture sizes differ";
  if (a.canvasWidth != b.canvasWidth || a.canvasHeight != b.canvasHeight)
    return "the canvas sizes differ";
  if (a.warnings != b.warnings || a.fullStops != b.fullStops)
    return "the warnings or full stops differ";
  return std::string();
}

inline uint32_t bigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Standard error of the calls made while one lives, kept in memory.
class CapturedErrors {
 public:
  CapturedErrors() {
    std::fflush(stderr);
    fd_ = memfd_create("errors", MFD_CLOEXEC);
    saved_ = dup(2);
    if (fd_ < 0 || saved_ < 0 || dup2(fd_, 2) < 0) std::abort();
  }
  ~CapturedErrors() { restore(); }
  std::string take() {
    restore();
    std::string all;
    char piece[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd_, piece, sizeof piece, at)) > 0; at += n)
      all.append(piece, size_t(n));
    return all;
  }
  CapturedErrors(const CapturedErrors&) = delete;
  CapturedErrors& operator=(const CapturedErrors&) = delete;

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int fd_ = -1, saved_ = -1;
};

// A picture of the run's options, in memory, from the job file.
inline RenderResult renderToMemory(RenderOptions o, const JobFile& file,
                                   std::vector<uint8_t>& png) {
  o.input = file.path;
  o.output = "unused.png";
  o.pngMemory = &png;
  return renderJob(o);
}

// The standard reading (or the native one) with every option of the picture
// and the timing: the call ends (the standard reading with a time that is
// not negative, and finite under the firmware timing), its two passes find the same bounds, a PNG
// of the size the result gives is written exactly for a success, a fitted picture is the crop of
// its bounds on the canvas fitted to them, and maxSize holds wherever a picture can keep to it. The
// time the call takes is bounded by the fuzzer's -timeout.
inline std::string checkStandard(const uint8_t* data, size_t size, const JobFile& file) {
  RenderOptions o;
  std::string_view job;
  if (!fuzz_input::decodeStandard(data, size, o, job)) return std::string();
  file.write(file.path, job);
  o.input = file.path;
  std::vector<uint8_t> png;
  const RenderResult r = renderToMemory(o, file, png);

  if (r.outcome == RenderOutcome::InputNotFound) return "the job file was not found";
  const bool standard = o.dialect == "grbl";
  // The estimate follows the job's own numbers, however large or negative
  // (its lengths are float sums of squares, infinite past 1.8e19 units); the
  // firmware timing's time is the machine's, finite whatever the job.
  const bool machineTime = standard && o.timing == TimingChoice::Firmware && !o.fastDetectBounds;
  if (standard && r.totalTime < 0) return "the time is " + text(r.totalTime);
  if (machineTime && !std::isfinite(r.totalTime)) return "the time is " + text(r.totalTime);
  if (r.standardReading != standard) return "the result names the wrong reading";
  if (r.outcome == RenderOutcome::Success &&
      r.firmwareTiming != (standard && o.timing == TimingChoice::Firmware && !o.fastDetectBounds))
    return "the result names the wrong timing";
  if (r.warnings < 0 || r.warnings > r.totalLines)
    return std::to_string(r.warnings) + " lines passed over of " + std::to_string(r.totalLines);
  if (r.fullStops < 0) return "a negative count of full stops";

  const bool wantPicture = r.outcome == RenderOutcome::Success && !o.fastDetectBounds;
  const bool isPng = png.size() >= 24 && png[1] == 'P' && png[2] == 'N' && png[3] == 'G';
  if (wantPicture != isPng)
    return wantPicture ? "a success without a PNG" : "a PNG without a success";

  // Drawn on a second thread, the job gives what it gives on one.
  if (o.secondThreadFrom == 0) {
    RenderOptions alone = o;
    alone.secondThreadFrom = UINT64_MAX;
    std::vector<uint8_t> png1;
    const RenderResult one = renderToMemory(alone, file, png1);
    const std::string why = differences(one, png1, r, png);
    if (!why.empty()) return "with a drawing thread " + why;
  }
  if (!wantPicture) return std::string();

  const int64_t w = r.imageWidth, h = r.imageHeight;
  if (w <= 0 || h <= 0 || bigEndian32(&png[16]) != uint32_t(w) ||
      bigEndian32(&png[20]) != uint32_t(h))
    return "the PNG is not of the result's size " + sizeText(w, h);

  // The first pass, which sizes the picture and weighs the burns, finds the
  // bounds that the drawing pass finds.
  const bool drew = drewSomething(r.bounds);
  // Under the firmware timing a `$12=` line reaches a planner that refuses
  // it while the machine moves, where the first pass, which has no planner,
  // takes it: the arcs after it are cut at another tolerance, within the
  // fitted canvas's margin.
  const bool arcToleranceMidJob = standard && o.timing == TimingChoice::Firmware &&
                                  job.find("$12") != std::string_view::npos;
  if ((standard || o.fit || o.maxSize > 0) && !arcToleranceMidJob) {
    const JobSurvey s = surveyJob(o);
    if (s.drawn != drew || (drew && !sameBounds(s.bounds, r.bounds)))
      return "the first pass finds the bounds " + boundsText(s.bounds) + ", the drawing pass " +
             boundsText(r.bounds);
  }

  // The crop the settings make, and whether it could be had: a crop too big
  // to allocate leaves the picture as it was.
  const int64_t cm = o.clipImage && drew && o.clipMargin > 0 ? truncToInt32(o.clipMargin) : 0;
  RenderConfig c;
  c.clipImage = o.clipImage;
  c.clipMargin = o.clipMargin;
  c.density = r.density;
  if (o.fit) {
    if (!drew) return "a fitted picture of nothing drawn";
    fitCanvas(c, r.bounds);
    const PixelSize canvas = canvasPixels(c, r.density);
    const PixelSize crop = writtenPixels(c, r.bounds, r.density);
    const bool cropTooBig =
        double(crop.width) * double(crop.height) * 4 > double(kMostPictureBytes) ||
        (o.maxPixels != 0 && double(crop.width) * double(crop.height) > double(o.maxPixels));
    const bool uncropped = cropTooBig && w == canvas.width && h == canvas.height;
    if (!uncropped && (crop.width != w || crop.height != h))
      return "a fitted picture of " + sizeText(w, h) + " where its bounds " + boundsText(r.bounds) +
             " make " + sizeText(crop.width, crop.height);
    if (o.maxSize >= double(2 + 2 * cm) && !uncropped && double(std::max(w, h)) > o.maxSize)
      return "a fitted picture of " + sizeText(w, h) + " under maxSize " + text(o.maxSize);
  } else if (o.maxSize > 0 && double(std::max(w, h)) > o.maxSize) {
    // Without a fit the canvas is what the header made: a long thin one has
    // no density that keeps it within maxSize and still has a pixel across,
    // and then the density is the one that gives its shorter side a pixel.
    const double least = 1.000001 / std::min(r.canvasWidth, r.canvasHeight);
    const bool bigCrop = double(w) * double(h) * 4 > double(kMostPictureBytes) / 2;
    if (r.density > least * (1 + 1e-12) && !bigCrop && o.maxSize >= double(2 + 2 * cm))
      return "a picture of " + sizeText(w, h) + " under maxSize " + text(o.maxSize) +
             " at density " + text(r.density);
  }
  return std::string();
}

// The line reader on several threads gives what one thread gives: the
// outcome and the figures to the bit, the PNG to the byte and the same
// messages in the same order, wherever the blocks' ends fall in the job's
// lines.
inline std::string checkParallel(const uint8_t* data, size_t size, const JobFile& file) {
  RenderOptions o;
  fuzz_input::ParallelLayout layout;
  std::string_view job;
  if (!fuzz_input::decodeParallel(data, size, o, layout, job)) return std::string();
  o.verbose = false;  // the cutting threads stand aside for a verbose call
  file.write(file.path, fuzz_input::layParallelJob(job, layout));

  std::vector<uint8_t> png1, pngN;
  o.parallelFrom = UINT64_MAX;
  RenderResult one, many;
  std::string errors1, errorsN;
  {
    CapturedErrors errors;
    one = renderToMemory(o, file, png1);
    errors1 = errors.take();
  }
  o.parallelFrom = 0;
  o.readThreads = layout.threads;
  {
    CapturedErrors errors;
    many = renderToMemory(o, file, pngN);
    errorsN = errors.take();
  }
  std::string why = differences(one, png1, many, pngN);
  if (why.empty() && errors1 != errorsN) why = "the messages differ";
  if (!why.empty()) return "on " + std::to_string(layout.threads) + " threads " + why;
  return std::string();
}

// The planner's input, a byte at a time:
//
//   byte 0  bits 0-2 settings given first, bits 3-7 the length of the
//           prefix that is timed on its own, in steps (modulo their count
//           plus one)
//   then for each setting: its number and its value (from tables)
//   then steps to the end, each a byte and its operands:
//     kind 0-2, 7: a straight move: bits 3-5 the scale of its numbers, bit 6
//           relative to where the last move ended; a byte of how it runs
//           (bits 0-4 the feed, bit 5 inverse time, bit 6 under M3, bit 7
//           rapid); X, Y, Z as 16-bit numbers times the scale
//     kind 3: an arc in the XY plane: bit 3 clockwise, bits 4-6 the scale;
//           the byte of how it runs; the end's X, Y from the start, the
//           centre's I, J from the start, the end's Z from the start
//     kind 4: a dwell, its seconds from a table
//     kind 5: a line the firmware synchronises on
//     kind 6: a setting, taken at rest: its number and its value
constexpr int kSettingNumbers[32] = {100, 101, 102, 110, 111, 112, 120, 121, 122, 11, 12,
                                     30,  31,  32,  1,   0,   130, 2,   13,  255, 99, 103,
                                     113, 123, 11,  12,  1,   120, 110, 100, 32,  5};
constexpr double kSettingValues[32] = {
    0,   1e-9, 0.001, 0.5, 1,    5,    10,    80,   100, 250, 500, 1000, 5000, 1e4,  3e4, 1e5,
    1e6, 1e9,  1e30,  -1,  kNaN, kInf, 0.002, 0.01, 0.1, 255, 25,  2,    3,    1e-5, 40,  3.3};
constexpr double kScales[8] = {0.0125, 0.1, 1, 10, 100, 1000, 1e5, 1e-4};
// Feeds a line can give (the reading refuses F0 and negative ones).
constexpr double kFeeds[32] = {1,     10,   100,  500,  1000, 3000, 6000, 10000, 1e5,   1e9, 1e-3,
                               1e-30, 2e4,  250,  60,   1e30, 1,    2,    5,     20,    50,  200,
                               1500,  2500, 4000, 8000, 1.5,  0.1,  1e-6, 1e6,   12000, 7};
constexpr double kDwells[8] = {0, 0.001, 0.05, 0.1, 1, 10, 1e3, 0.26};

struct PlannerStep {
  uint8_t kind = 0, mode = 0, how = 0;
  int16_t n[5] = {0, 0, 0, 0, 0};
  uint8_t setting = 0, value = 0;
};

struct PlannerInput {
  std::vector<std::pair<uint8_t, uint8_t>> settings;
  std::vector<PlannerStep> steps;
  size_t prefix = 0;
};

inline PlannerInput readPlannerInput(const uint8_t* data, size_t size) {
  fuzz_input::ByteReader in(data, size);
  PlannerInput p;
  const uint8_t head = in.byte();
  for (int i = 0; i < (head & 7); ++i) {
    const uint8_t number = in.byte();
    p.settings.emplace_back(number, in.byte());
  }
  while (!in.empty()) {
    PlannerStep s;
    const uint8_t op = in.byte();
    s.kind = op & 7;
    s.mode = op >> 3;
    if (s.kind <= 3 || s.kind == 7) {
      s.how = in.byte();
      for (int i = 0; i < (s.kind == 3 ? 5 : 3); ++i) s.n[i] = in.int16();
    } else if (s.kind == 4) {
      s.how = in.byte();
    } else if (s.kind == 6) {
      s.setting = in.byte();
      s.value = in.byte();
    }
    p.steps.push_back(s);
  }
  p.prefix = (head >> 3) % (p.steps.size() + 1);
  return p;
}

// Steps of the firmware's 16 MHz timer an axis step takes at most: the
// longest period, 8 timer interrupts a step.
constexpr double kSlowestStepSeconds = 8.0 * 65536 / 16e6;

struct PlannerRun {
  PlannedTime time;
  // The least time the moves can take: each at the highest rate its axes
  // allow (or the slowest step rate, when that is faster), counted for
  // moves of fewer than 2^24 steps of which the planner raised no notice of
  // the firmware's precision (its float rounding may run those faster).
  double leastSeconds = 0;
  int64_t moves = 0;      // moves planned with a step
  bool evenAccel = true;  // every axis had the same acceleration throughout
  std::string fault;      // the first thing wrong with the ring of blocks
};

inline const char* setSetting(MachineSettings& s, uint8_t number, uint8_t value) {
  return s.set(kSettingNumbers[number & 31], kSettingValues[value & 31]);
}

// Runs the first `count` steps through a planner and times them.
inline PlannerRun runPlanner(const PlannerInput& in, size_t count) {
  MachineSettings settings;
  for (const auto& [number, value] : in.settings) setSetting(settings, number, value);
  MotionPlanner p(settings);
  PlannerRun run;
  auto checkAccel = [&] {
    const double* a = p.settings().acceleration;
    if (a[0] != a[1] || a[1] != a[2]) run.evenAccel = false;
  };
  checkAccel();
  const unsigned slots = MotionPlanner::kBufferSlots;
  auto queued = [&] { return (p.head_ - p.tail_) & (slots - 1); };
  // Each line's least time, by its number, which the planner's notices
  // name; an arc's chords are one line, as in a job.
  std::vector<double> least(in.steps.size(), 0.0);
  std::vector<bool> noticed(in.steps.size(), false);
  auto takeNotices = [&] {
    PlannerNotice n;
    while (p.takeNotice(n)) {
      if (n.line >= 0 && size_t(n.line) < noticed.size()) noticed[size_t(n.line)] = true;
    }
  };
  // One straight move, with the ring checked around it and its least time.
  auto plan = [&](const double target[3], double feed, MoveKind kind, size_t line) {
    const unsigned before = queued();
    int32_t from[3];
    std::copy(p.stepPosition_, p.stepPosition_ + 3, from);
    const bool added = p.planLine(target, feed, kind, int32_t(line));
    takeNotices();
    const unsigned after = queued();
    if (run.fault.empty()) {
      if (added && (after == 0 || after > before + 1))
        run.fault = "the ring went from " + std::to_string(before) + " blocks to " +
                    std::to_string(after) + " with one move";
      if (((p.planned_ - p.tail_) & (slots - 1)) > after)
        run.fault = "the planned block lies outside the ring";
      if (p.segmentsQueued_ < 0 || p.segmentsQueued_ >= MotionPlanner::kSegmentSlots)
        run.fault = std::to_string(p.segmentsQueued_) + " segments queued";
    }
    if (!added) return;
    ++run.moves;
    const MachineSettings& s = p.settings();
    double most = 0, length = 0, delta[3];
    for (int i = 0; i < 3; ++i) {
      const double steps = double(p.stepPosition_[i]) - double(from[i]);
      most = std::max(most, std::fabs(steps));
      delta[i] = steps / s.stepsPerMm[i];
      length += delta[i] * delta[i];
    }
    length = std::sqrt(length);
    if (!(most < 16777216) || !(length > 0)) return;
    double rate = INFINITY;
    for (int i = 0; i < 3; ++i) {
      if (delta[i] != 0) rate = std::min(rate, s.maxRate[i] * length / std::fabs(delta[i]));
    }
    rate = std::max(rate, 1.0);  // the slowest nominal speed, 1 mm/min
    least[line] += std::min(length / rate * 60, most * kSlowestStepSeconds);
  };
  for (size_t i = 0; i < count && i < in.steps.size(); ++i) {
    const PlannerStep& st = in.steps[i];
    MoveKind kind;
    kind.inverseTime = (st.how & 32) != 0;
    kind.constantLaser = (st.how & 64) != 0;
    kind.rapid = (st.how & 128) != 0;
    const double feed = kFeeds[st.how & 31];
    if (st.kind <= 2 || st.kind == 7) {
      const double scale = kScales[st.mode & 7];
      const bool relative = (st.mode & 8) != 0;
      double target[3];
      for (int a = 0; a < 3; ++a) target[a] = st.n[a] * scale + (relative ? p.position()[a] : 0);
      plan(target, feed, kind, i);
    } else if (st.kind == 3) {
      const double scale = kScales[(st.mode >> 1) & 7];
      const double* at = p.position();
      const double start[3] = {at[0], at[1], at[2]};
      const double end[3] = {start[0] + st.n[0] * scale, start[1] + st.n[1] * scale,
                             start[2] + st.n[4] * scale};
      const double centre[2] = {st.n[2] * scale, st.n[3] * scale};
      const double radius = std::hypot(centre[0], centre[1]);
      if (!(radius > 0)) continue;
      FirmwareArc arc(start, end, centre, radius, (st.mode & 1) != 0, p.settings().arcTolerance);
      double point[3];
      while (arc.next(point)) plan(point, kind.inverseTime ? feed * arc.segments() : feed, kind, i);
    } else if (st.kind == 4) {
      p.planDwell(kDwells[st.how & 7]);
    } else if (st.kind == 5) {
      p.planSync();
    } else if (st.kind == 6 && !p.moving()) {
      setSetting(p.settings(), st.setting, st.value);
      checkAccel();
    }
  }
  run.time = p.finish();
  takeNotices();
  for (size_t i = 0; i < least.size(); ++i) {
    if (!noticed[i]) run.leastSeconds += least[i];
  }
  return run;
}

// The planner fed settings and moves directly: a finite time that is not
// negative and never less than the moves take at their highest rates, never
// less than that of a prefix of the same moves (while every axis has one
// acceleration, so that no corner lets a continuation brake faster than the
// prefix's own end), and a ring that never holds more than its 16 slots.
inline std::string checkPlanner(const uint8_t* data, size_t size) {
  const PlannerInput in = readPlannerInput(data, size);
  const PlannerRun all = runPlanner(in, in.steps.size());
  const double t = all.time.seconds;
  if (!all.fault.empty()) return all.fault;
  if (!std::isfinite(t) || t < 0) return "the time is " + text(t);
  if (all.time.fullStops < 0 || all.time.blocks != all.moves)
    return std::to_string(all.time.blocks) + " blocks planned of " + std::to_string(all.moves) +
           " moves";
  // A cruise step may lose up to a sixteenth of its length to the float's
  // last bit before the planner warns of it: the firmware then runs that
  // much faster than its rates.
  if (t < all.leastSeconds * (1 - 1.0 / 16) - 1e-9)
    return "the time " + text(t) + " s is less than the moves take at their highest rates, " +
           text(all.leastSeconds) + " s";
  if (in.prefix < in.steps.size()) {
    const PlannerRun part = runPlanner(in, in.prefix);
    // Within one of the stepper's 10 ms segments: a move after the prefix's
    // last one lets that one end at speed, and its last segment is cut
    // anew from there.
    if (all.evenAccel && t < part.time.seconds * (1 - 1e-3) - 1e-2)
      return "the time " + text(t) + " s is less than that of its first " +
             std::to_string(in.prefix) + " steps, " + text(part.time.seconds) + " s";
  }
  return std::string();
}

}  // namespace fuzz_checks
