// The running time of a job as the machine's firmware takes it: its settings
// in the firmware's own `$n` terms, its look-ahead planner over a buffer of 16
// blocks, its stepper's segments and step ticks, its full stops and dwells,
// and its way of cutting arcs into straight moves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

// The machine settings that decide its timing, by their `$n` numbers.
struct MachineSettings {
  double stepsPerMm[3] = {80, 80, 80};          // $100-$102
  double maxRate[3] = {10000, 10000, 10000};    // $110-$112, mm/min
  double acceleration[3] = {1000, 1000, 1000};  // $120-$122, mm/s^2
  double junctionDeviation = 0.01;              // $11, mm
  double arcTolerance = 0.002;                  // $12, mm
  double maxSpindle = 1000;                     // $30: the S of full power
  double minSpindle = 0;                        // $31
  bool laserMode = true;                        // $32
  int stepIdleDelay = 25;                       // $1, ms; 255 keeps the motors on

  // Sets one setting as a `$n=v` line does. A number the firmware does not
  // know or a value it refuses gives the reason, and nothing changes;
  // settings that do not bear on the timing are taken and ignored.
  const char* set(int number, double value);
  // Takes `$n=v` items separated by commas, blanks or line ends ("$110=10000,
  // $120=500"); the `$` may be left out. The first bad item and why, else "".
  std::string parse(std::string_view text);
};

// The firmware's cutting of an arc into straight moves: the number of chords
// from the arc tolerance, then each end point by a rotation of the radius
// vector, set right by exact sine and cosine every 12th chord. The last point
// is the arc's own end.
class FirmwareArc {
 public:
  // start and end in mm, xyz; the plane is 17 (XY), 18 (ZX) or 19 (YZ), and
  // the third axis moves evenly along the arc. centreOffset is the centre
  // from the start along the plane's first and second axes (I and J in XY);
  // radius as the caller checked it.
  FirmwareArc(const double start[3], const double end[3], const double centreOffset[2],
              double radius, bool clockwise, double arcTolerance, int plane = 17);
  // The next end point; false after the arc's end.
  bool next(double point[3]);
  int segments() const { return segments_; }  // chords, at least 1

 private:
  double end_[3];
  int axis0_, axis1_, linear_;
  double centre_[2];
  double offset_[2];          // the centre from the start
  double radius0_, radius1_;  // radius vector of the last point
  double point_[3];
  double thetaPerSegment_, linearPerSegment_;
  double cosT_, sinT_;
  int segments_;
  int index_ = 1;       // the point next() gives
  int sinceExact_ = 0;  // rotations since the last exact point
};

// How a move runs.
struct MoveKind {
  bool rapid = false;          // G0 (and G28/G30): at the axes' maximum rates
  bool inverseTime = false;    // G93: feed is moves per minute
  bool constantLaser = false;  // M3 is on (a move of no steps is a full stop in laser mode)
};

// What a job's planning comes to.
struct PlannedTime {
  double seconds = 0;     // from the first line to the last step
  int64_t fullStops = 0;  // times the machine came to rest after moving
  int64_t blocks = 0;     // straight moves planned
};

// A move the firmware's single-precision arithmetic cannot carry out as it
// was programmed, for a warning that names its line.
enum class PrecisionNotice : uint8_t {
  kNone,
  // The float distance left or the float step count loses whole parts of a
  // segment: the firmware's own rounding is kept.
  kBeyondPrecision,
  // A segment gives no step (a step rate of no finite value): from there the
  // move is timed with exact arithmetic.
  kNoStep,
  // A 10 ms segment below half the last bit of the distance left: the
  // firmware would never finish the move; the rest is timed exactly.
  kNeverEnds,
};
struct PlannerNotice {
  int32_t line = 0;  // as given to planLine
  PrecisionNotice kind = PrecisionNotice::kNone;
};

class MotionPlanner;

// A line as the firmware's synchronisation rules see it, once it has passed
// its checks: the modes it starts from and those it leaves, and what it asks.
struct LineSyncs {
  int motionBefore = 0, motionAfter = 0;    // 0-3, or 80 for none
  int spindleBefore = 5, spindleAfter = 5;  // 3, 4, or 5 for off
  int coolantBefore = 0, coolantAfter = 0;  // any code; a change waits for rest
  bool speedChanged = false;                // its S differs from the one in force
  bool moves = false;                       // its axis words are carried out by the motion mode
  bool storesData = false;                  // G10 L2/L20, G28.1, G30.1: stored while at rest
  bool stops = false;                       // M0, M2, M30
  double dwell = -1;                        // G4 P in seconds; negative for none
};

// What the firmware waits on before a line's own moves, in its order: in
// laser mode a change of S (or, under M3, between cutting and rapid motion
// modes) on a line that does not move, a change of spindle or coolant state,
// the dwell, the stored data. Target is a MotionPlanner or anything with its
// settings(), planSync() and planDwell().
template <typename Target>
void syncBeforeMoves(Target& planner, const LineSyncs& l) {
  bool speedSync = l.speedChanged;
  bool inMotion = false;
  if (planner.settings().laserMode) {
    // Under M3 the laser is on only in the cutting modes, so a line that
    // switches between them and another mode changes the laser's output.
    const bool cutting = l.motionAfter >= 1 && l.motionAfter <= 3;
    if (l.moves) {
      inMotion = true;  // a new S rides along with the move
    } else if (l.spindleBefore == 3) {
      const bool wasCutting = l.motionBefore >= 1 && l.motionBefore <= 3;
      if (wasCutting != cutting) speedSync = true;
    }
  }
  if (speedSync && l.spindleBefore != 5 && !inMotion) planner.planSync();
  if (l.spindleAfter != l.spindleBefore) planner.planSync();
  if (l.coolantAfter != l.coolantBefore) planner.planSync();
  if (l.dwell >= 0) planner.planDwell(l.dwell);
  if (l.storesData) planner.planSync();
}

// After its moves: a program stop runs motion to its end.
template <typename Target>
void syncAfterMoves(Target& planner, const LineSyncs& l) {
  if (l.stops) planner.planSync();
}

class MotionPlanner {
 public:
  // Blocks the firmware's planner holds (its ring keeps one slot empty).
  static constexpr unsigned kBufferSlots = 16;
  static_assert((kBufferSlots & (kBufferSlots - 1)) == 0, "a power of two");
  // Segments its stepper prepares ahead (likewise).
  static constexpr int kSegmentSlots = 6;

  explicit MotionPlanner(const MachineSettings& settings = MachineSettings());

  // The settings; a change applies to the moves planned after it, as in the
  // firmware, which takes `$n=v` lines only while it is at rest.
  MachineSettings& settings() { return settings_; }
  const MachineSettings& settings() const { return settings_; }

  // A straight move to target (mm, machine coordinates) at feed (mm/min;
  // ignored for a rapid). Runs the machine as far as it must to free a block.
  // False when the move has no whole step and is dropped, or once stopped.
  // line names the move in notices; the moves of one line share its budget
  // of segments (an arc's chords), and -1 gives each move its own.
  bool planLine(const double target[3], double feed, MoveKind kind, int32_t line = -1);
  // G4: waits until motion has ended, then the dwell as the firmware counts
  // it (whole 50 ms steps, rounded up).
  void planDwell(double seconds);
  // A line the firmware synchronises on: motion runs to its end.
  void planSync();
  // The stream's end: what is left runs to its last step.
  PlannedTime finish();

  // Once *stop is true every loop of the planner ends at once and the moves
  // still queued are dropped: the time is the call's to throw away.
  void watch(const std::atomic<bool>* stop) { stop_ = stop; }
  bool stopped() const { return stopped_; }
  // The next move found beyond the firmware's precision, once for each
  // line, in the order of the moves; false when none is waiting.
  bool takeNotice(PlannerNotice& notice);

  // Segments of one line cut one by one before its long cruises are timed
  // in batches (65,536: 11 minutes of one line), and after which the rest of
  // the line is timed in closed form; counted in the planner's steps of at
  // most 10 ms. No real job comes near either (its longest moves take a few
  // thousand), and a line costs a few milliseconds at most.
  static constexpr uint64_t kBatchFrom = uint64_t{1} << 16;
  static constexpr uint64_t kClosedFormFrom = uint64_t{1} << 18;
  // Other budgets, for measuring the batches against segments cut one by one.
  void setBudgets(uint64_t batchFrom, uint64_t closedFormFrom) {
    batchFrom_ = batchFrom;
    closedFormFrom_ = closedFormFrom;
  }

  // True while a cycle runs: the firmware then refuses `$n=v` lines.
  bool moving() const { return running_; }
  const double* position() const { return position_; }  // mm, where the last move ends

 private:
  struct Block {
    uint32_t stepEvents;   // steps of the axis that steps most
    float millimeters;     // length still to be prepared
    float twoAccelLength;  // 2 a d of the whole block, for the backward pass
    float acceleration;    // mm/min^2, the most every axis allows
    float rapidRate;       // mm/min, likewise
    float programmedRate;
    float entrySpeedSqr, maxEntrySpeedSqr, maxJunctionSpeedSqr;
    bool rapid;
    int32_t line;  // as planned, for notices and the budget of segments
  };

  bool full() const;
  void addBlock(const double target[3], double feed, MoveKind kind, bool& empty);
  void recalculate();
  void stepperBlockChanged();
  float exitSpeedSqr() const;
  float nominalSpeed(const Block& b) const;
  void loadProfile(Block& b);
  enum class Cut { kDone, kNeverEnds, kTooLong };
  bool prepareSegment();
  Cut cut(const Block& b, float& mmRemaining, float& dt, uint32_t& cuts);
  bool cruiseInBatches(Block& b);
  void finishExactly(Block& b);
  void blockDone();
  void notice(const Block& b, PrecisionNotice kind);
  bool halted();
  void fillSegments();
  void startCycle();
  void runToRest();

  MachineSettings settings_;
  Block ring_[kBufferSlots];
  static unsigned after(unsigned i) { return (i + 1) & (kBufferSlots - 1); }
  static unsigned before(unsigned i) { return (i - 1) & (kBufferSlots - 1); }

  // The block stepped out next, the free slot, and the last block whose plan
  // can no longer improve.
  unsigned tail_ = 0, head_ = 0, planned_ = 0;
  int32_t stepPosition_[3] = {0, 0, 0};
  double position_[3] = {0, 0, 0};
  float previousUnit_[3] = {0, 0, 0};
  float previousNominal_ = 0;

  // The stepper's preparation of the block at the tail.
  bool preparing_ = false;  // the tail block is partly cut into segments
  bool reloadProfile_ = false;
  float stepsRemaining_ = 0, stepPerMm_ = 0, minimumMm_ = 0, dtRemainder_ = 0;
  float currentSpeed_ = 0, exitSpeed_ = 0, maximumSpeed_ = 0;
  float accelerateUntil_ = 0, decelerateAfter_ = 0;
  int ramp_ = 0;
  int segmentsQueued_ = 0;  // prepared and not yet run
  bool running_ = false;

  // The line whose moves the stepper cuts, and the planner's steps spent on
  // them so far.
  int32_t workLine_ = -1;
  uint64_t work_ = 0;
  uint64_t batchFrom_ = kBatchFrom, closedFormFrom_ = kClosedFormFrom;
  PrecisionNotice blockNotice_ = PrecisionNotice::kNone;  // of the tail block
  PrecisionNotice noticedKind_ = PrecisionNotice::kNone;  // of the last notice
  int32_t noticedLine_ = -1;
  PlannerNotice notices_[kBufferSlots];
  unsigned noticeCount_ = 0, noticeFirst_ = 0;

  const std::atomic<bool>* stop_ = nullptr;
  bool stopped_ = false;

  uint64_t ticks_ = 0;       // 16 MHz timer ticks of all step intervals
  double exactMinutes_ = 0;  // moves timed with exact arithmetic
  double waitSeconds_ = 0;   // rests and dwells counted so far
  double pendingWait_ = 0;   // rests and dwells that count once motion follows
  PlannedTime result_;
};
