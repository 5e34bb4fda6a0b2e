#include "motion_planner.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr double kPi = 3.14159265358979323846;
// An arc whose ends are closer in angle than this is a full circle.
constexpr double kFullCircleAngle = 5e-7;
// Chords between exact points of an arc.
constexpr int kArcCorrectionEvery = 12;
// The firmware counts an arc's chords in 16 bits.
constexpr double kMostArcSegments = 65535;

// The firmware keeps accelerations in mm/min^2 and times in minutes.
constexpr double kSecondsSqrPerMinuteSqr = 60.0 * 60.0;
constexpr float kSegmentMinutes = 1.0f / (100 * 60);  // a segment lasts 10 ms at most
constexpr float kMinimumStepsPerSegment = 1.25f;      // distance a slow segment must cover
constexpr float kMinimumFeed = 1.0f;                  // mm/min
constexpr float kLargeSpeedSqr = 1e38f;               // a straight-on junction
constexpr double kTimerTicksPerMinute = 16e6 * 60;
constexpr double kTimerTicksPerSecond = 16e6;
// Step rates above these timer periods are stepped with 2, 4 or 8 timer
// interrupts per step, so that the axes that step less keep smooth.
constexpr uint32_t kSmoothingLevel1 = 2000, kSmoothingLevel2 = 4000, kSmoothingLevel3 = 8000;
constexpr uint32_t kLongestTimerPeriod = 0xffff;
// The most steps per second the firmware lets the settings ask of an axis.
constexpr double kMostStepRate = 30000;
// A dwell is waited out in steps of 50 ms.
constexpr float kDwellStepsPerSecond = 20;
// The longest a step takes: the slowest smoothing level's 8 interrupts of
// the longest timer period (the firmware's floor of the step rate).
constexpr double kLongestStepMinutes = 8.0 * (kLongestTimerPeriod + 1) / kTimerTicksPerMinute;
// Above this a float step count holds no longer every whole step.
constexpr float kWholeStepsInFloat = 16777216.0f;
// Cuts of one segment: 655 s, where the slowest real move needs a hundred.
constexpr uint32_t kMostCuts = 1u << 16;
// A cruise step of a segment whose float distance differs from its length by
// more than this share has lost to the float's last bit.
constexpr float kLostShare = 1.0f / 16;

enum Ramp { kAccelerate, kCruise, kDecelerate };

// The largest value of `limit` along a direction whose every axis allows at
// most limit[axis] (the unit vector's components scale each axis's share).
float limitAlong(const float limit[3], const float unit[3]) {
  float best = kLargeSpeedSqr;
  for (int i = 0; i < 3; ++i) {
    if (unit[i] != 0) best = std::min(best, std::fabs(limit[i] / unit[i]));
  }
  return best;
}

// Scales v to unit length; its length before.
float normalise(float v[3]) {
  const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  const float inverse = 1.0f / length;
  for (int i = 0; i < 3; ++i) v[i] *= inverse;
  return length;
}

// lround of a float, inline: to the nearest whole number, halves away from
// zero. Positions past a billion steps (12.5 km at 80 steps/mm) stay there,
// so that a move's step count between two of them still fits its 32 bits.
int32_t roundToSteps(float f) {
  if (!(std::fabs(f) < 1e9f)) return f > 0 ? 1000000000 : -1000000000;
  const float whole = std::trunc(f);
  const float rest = f - whole;  // exact
  int32_t r = static_cast<int32_t>(whole);
  if (rest >= 0.5f) {
    ++r;
  } else if (rest <= -0.5f) {
    --r;
  }
  return r;
}

// ceil of a float that holds a count of steps or timer ticks (0 to 2^31),
// inline. What is no such count (NaN, infinite, past 2^62, where every float
// is whole) comes back as it is, as from std::ceil.
float ceilCount(float f) {
  if (!(std::fabs(f) < 4.6e18f)) return f;
  const float whole = static_cast<float>(static_cast<int64_t>(f));
  return whole < f ? whole + 1 : whole;
}

// The timer ticks of steps stepped at minutesPerStep each, in the
// firmware's smoothing levels.
uint64_t ticksOfSteps(uint64_t steps, float minutesPerStep) {
  const float ticks = static_cast<float>(kTimerTicksPerMinute) * minutesPerStep;
  uint32_t period = ticks < 4e9f ? static_cast<uint32_t>(ceilCount(ticks)) : 4000000000u;
  int level = 0;
  if (period >= kSmoothingLevel1)
    level = period < kSmoothingLevel2 ? 1 : period < kSmoothingLevel3 ? 2 : 3;
  period >>= level;
  steps <<= level;
  period = std::min(period, kLongestTimerPeriod);
  // The timer's compare match restarts it one tick after the programmed count.
  return steps * (period + 1);
}

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

const char* MachineSettings::set(int number, double value) {
  if (!(value >= 0)) return "a negative value";
  if (number >= 100) {
    const int group = (number - 100) / 10, axis = (number - 100) % 10;
    if (group > 3 || axis > 2) return "no such setting";
    // No steps, no rate or no acceleration: the axis could never move.
    static const char* const kZero[] = {"no steps per mm", "a maximum rate of 0",
                                        "an acceleration of 0"};
    if (group < 3 && value == 0) return kZero[group];
    switch (group) {
      case 0:
        if (value * maxRate[axis] > kMostStepRate * 60) return "a step rate above 30 kHz";
        stepsPerMm[axis] = value;
        break;
      case 1:
        if (value * stepsPerMm[axis] > kMostStepRate * 60) return "a step rate above 30 kHz";
        maxRate[axis] = value;
        break;
      case 2:
        acceleration[axis] = value;
        break;
      default:  // the axis's travel: no bearing on the time
        break;
    }
    return nullptr;
  }
  const int whole = static_cast<int>(std::min(value, 1e9));
  switch (number) {
    case 0:
      if (whole < 3) return "a step pulse below 3 microseconds";
      break;
    case 1:
      stepIdleDelay = static_cast<uint8_t>(whole);
      break;
    case 11:
      junctionDeviation = value;
      break;
    case 12:
      // The chords of an arc are counted by dividing by the tolerance.
      if (value == 0) return "an arc tolerance of 0";
      arcTolerance = value;
      break;
    case 30:
      maxSpindle = value;
      break;
    case 31:
      minSpindle = value;
      break;
    case 32:
      laserMode = whole != 0;
      break;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 10:
    case 13:
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 27:
      break;  // pins, reports, limits and homing
    default:
      return "no such setting";
  }
  return nullptr;
}

std::string MachineSettings::parse(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSeparator(text[i])) ++i;
    if (i == text.size()) break;
    size_t end = i;
    while (end < text.size() && !isSeparator(text[end])) ++end;
    const std::string item(text.substr(i, end - i));
    i = end;
    const char* p = item.c_str();
    if (*p == '$') ++p;
    char* after = nullptr;
    const long number = std::strtol(p, &after, 10);
    const char* why = nullptr;
    if (after == p || *after != '=' || number < 0 || number > 255) {
      why = "not a $n=v setting";
    } else {
      p = after + 1;
      const double value = std::strtod(p, &after);
      if (after == p || *after != '\0' || !std::isfinite(value)) {
        why = "not a number";
      } else {
        why = set(static_cast<int>(number), value);
      }
    }
    if (why) return item + ": " + why;
  }
  return std::string();
}

FirmwareArc::FirmwareArc(const double start[3], const double end[3], const double centreOffset[2],
                         double radius, bool clockwise, double arcTolerance, int plane) {
  axis0_ = plane == 18 ? 2 : plane == 19 ? 1 : 0;
  axis1_ = plane == 18 ? 0 : plane == 19 ? 2 : 1;
  linear_ = 3 - axis0_ - axis1_;
  std::copy(end, end + 3, end_);
  std::copy(start, start + 3, point_);
  offset_[0] = centreOffset[0];
  offset_[1] = centreOffset[1];
  centre_[0] = start[axis0_] + offset_[0];
  centre_[1] = start[axis1_] + offset_[1];
  radius0_ = -offset_[0];
  radius1_ = -offset_[1];
  const double toEnd0 = end[axis0_] - centre_[0], toEnd1 = end[axis1_] - centre_[1];
  // The angle from start to end about the centre, counter-clockwise, from
  // one atan2; then the way the arc turns.
  double travel =
      std::atan2(radius0_ * toEnd1 - radius1_ * toEnd0, radius0_ * toEnd0 + radius1_ * toEnd1);
  if (clockwise) {
    if (travel >= -kFullCircleAngle) travel -= 2 * kPi;
  } else if (travel <= kFullCircleAngle) {
    travel += 2 * kPi;
  }
  // Chords whose sagitta is the arc tolerance.
  const double chord = std::sqrt(arcTolerance * (2 * radius - arcTolerance));
  double count = std::floor(std::fabs(0.5 * travel * radius) / chord);
  if (!(count >= 1)) count = 1;  // no cut: one move straight to the end
  segments_ = static_cast<int>(std::min(count, kMostArcSegments));
  thetaPerSegment_ = travel / segments_;
  linearPerSegment_ = (end[linear_] - start[linear_]) / segments_;
  // Rotation by theta from the first terms of its series.
  const double t = thetaPerSegment_;
  cosT_ = 2.0 - t * t;
  sinT_ = t * 0.16666667 * (cosT_ + 4.0);
  cosT_ *= 0.5;
}

bool FirmwareArc::next(double point[3]) {
  if (index_ > segments_) return false;
  if (index_ == segments_) {
    std::copy(end_, end_ + 3, point);
    ++index_;
    return true;
  }
  if (sinceExact_ < kArcCorrectionEvery) {
    const double turned1 = radius0_ * sinT_ + radius1_ * cosT_;
    radius0_ = radius0_ * cosT_ - radius1_ * sinT_;
    radius1_ = turned1;
    ++sinceExact_;
  } else {
    const double c = std::cos(index_ * thetaPerSegment_), s = std::sin(index_ * thetaPerSegment_);
    radius0_ = -offset_[0] * c + offset_[1] * s;
    radius1_ = -offset_[0] * s - offset_[1] * c;
    sinceExact_ = 0;
  }
  point_[axis0_] = centre_[0] + radius0_;
  point_[axis1_] = centre_[1] + radius1_;
  point_[linear_] += linearPerSegment_;
  std::copy(point_, point_ + 3, point);
  ++index_;
  return true;
}

MotionPlanner::MotionPlanner(const MachineSettings& settings) : settings_(settings) {}

bool MotionPlanner::full() const { return after(head_) == tail_; }

bool MotionPlanner::planLine(const double target[3], double feed, MoveKind kind, int32_t line) {
  // The firmware waits here, running the machine, until a block is free.
  while (full()) {
    if (halted()) return false;
    if (running_) {
      --segmentsQueued_;
      fillSegments();
    } else {
      startCycle();
    }
  }
  if (halted()) return false;
  bool empty = false;
  ring_[head_].line = line;
  addBlock(target, feed, kind, empty);
  std::copy(target, target + 3, position_);
  if (empty && settings_.laserMode && kind.constantLaser) {
    // The laser's state is set where the machine stands, so motion stops.
    planSync();
  }
  return !empty;
}

void MotionPlanner::addBlock(const double target[3], double feed, MoveKind kind, bool& empty) {
  Block& b = ring_[head_];
  int32_t steps[3];
  float unit[3];
  uint32_t most = 0;
  for (int i = 0; i < 3; ++i) {
    // Positions are whole steps; a move's length is that of its steps.
    const float stepsPerMm = static_cast<float>(settings_.stepsPerMm[i]);
    steps[i] = roundToSteps(static_cast<float>(target[i]) * stepsPerMm);
    const int32_t delta = steps[i] - stepPosition_[i];
    most = std::max(most, static_cast<uint32_t>(std::labs(delta)));
    unit[i] = static_cast<float>(delta) / stepsPerMm;
  }
  if (most == 0) {
    empty = true;
    return;
  }
  b.stepEvents = most;
  b.millimeters = normalise(unit);
  float accel[3], rate[3];
  for (int i = 0; i < 3; ++i) {
    accel[i] = static_cast<float>(settings_.acceleration[i] * kSecondsSqrPerMinuteSqr);
    rate[i] = static_cast<float>(settings_.maxRate[i]);
  }
  b.acceleration = limitAlong(accel, unit);
  b.twoAccelLength = 2 * b.acceleration * b.millimeters;
  b.rapidRate = limitAlong(rate, unit);
  b.rapid = kind.rapid;
  if (kind.rapid) {
    b.programmedRate = b.rapidRate;
  } else {
    b.programmedRate = static_cast<float>(feed);
    if (kind.inverseTime) b.programmedRate *= b.millimeters;
  }

  if (head_ == tail_) {
    // From rest: the planner raises the entry later if it can.
    b.entrySpeedSqr = 0;
    b.maxJunctionSpeedSqr = 0;
  } else {
    // The speed at which the path's corner, rounded to an arc that keeps
    // within the junction deviation, takes the acceleration allowed along
    // the change of direction.
    float cosTheta = 0;
    float change[3];
    for (int i = 0; i < 3; ++i) {
      cosTheta -= previousUnit_[i] * unit[i];
      change[i] = unit[i] - previousUnit_[i];
    }
    if (cosTheta > 0.999999f) {
      b.maxJunctionSpeedSqr = 0;  // a reversal
    } else if (cosTheta < -0.999999f) {
      b.maxJunctionSpeedSqr = kLargeSpeedSqr;  // straight on
    } else {
      normalise(change);
      const float junctionAccel = limitAlong(accel, change);
      const float sinHalf = static_cast<float>(std::sqrt(0.5 * (1.0 - cosTheta)));
      b.maxJunctionSpeedSqr =
          std::max(0.0f, static_cast<float>(junctionAccel * settings_.junctionDeviation * sinHalf /
                                            (1.0 - sinHalf)));
    }
  }
  const float nominal = nominalSpeed(b);
  b.maxEntrySpeedSqr = nominal > previousNominal_ ? previousNominal_ * previousNominal_
                                                  : nominal * nominal;
  b.maxEntrySpeedSqr = std::min(b.maxEntrySpeedSqr, b.maxJunctionSpeedSqr);
  previousNominal_ = nominal;
  std::copy(unit, unit + 3, previousUnit_);
  std::copy(steps, steps + 3, stepPosition_);
  head_ = after(head_);
  ++result_.blocks;
  recalculate();
}

float MotionPlanner::nominalSpeed(const Block& b) const {
  float v = b.programmedRate;
  if (!b.rapid) v = std::min(v, b.rapidRate);
  return std::max(v, kMinimumFeed);
}

// Backward from the newest block, which must be able to stop at its end, to
// the last block whose plan can no longer improve; then forward, keeping
// every entry within what acceleration from the block before allows. The
// backward pass never reaches the tail block, whose length the stepper
// shortens, so it takes each block's 2 a d as it was planned.
void MotionPlanner::recalculate() {
  const unsigned last = before(head_);
  if (last == planned_) return;
  Block* current = &ring_[last];
  current->entrySpeedSqr = std::min(current->maxEntrySpeedSqr, current->twoAccelLength);
  float nextEntry = current->entrySpeedSqr;
  for (unsigned index = before(last); index != planned_; index = before(index)) {
    Block& b = ring_[index];
    if (b.entrySpeedSqr != b.maxEntrySpeedSqr) {
      b.entrySpeedSqr = std::min(nextEntry + b.twoAccelLength, b.maxEntrySpeedSqr);
    }
    nextEntry = b.entrySpeedSqr;
  }
  // The block after the tail may have a new entry: the tail's exit.
  if (planned_ == tail_) stepperBlockChanged();

  Block* next = &ring_[planned_];
  for (unsigned index = after(planned_); index != head_; index = after(index)) {
    current = next;
    next = &ring_[index];
    if (current->entrySpeedSqr < next->entrySpeedSqr) {
      const float entry = current->entrySpeedSqr + 2 * current->acceleration * current->millimeters;
      if (entry < next->entrySpeedSqr) {
        next->entrySpeedSqr = entry;  // a full acceleration: nothing before it can improve
        planned_ = index;
      }
    }
    if (next->entrySpeedSqr == next->maxEntrySpeedSqr) planned_ = index;
  }
}

// The plan of the block being cut into segments changed: its remainder is
// planned again from the speed reached.
void MotionPlanner::stepperBlockChanged() {
  if (!preparing_) return;
  reloadProfile_ = true;
  ring_[tail_].entrySpeedSqr = currentSpeed_ * currentSpeed_;
  preparing_ = false;
}

float MotionPlanner::exitSpeedSqr() const {
  const unsigned next = after(tail_);
  return next == head_ ? 0.0f : ring_[next].entrySpeedSqr;
}

// The speed profile of what is left of the tail block, as distances from
// its end: acceleration until accelerateUntil_, deceleration after
// decelerateAfter_.
void MotionPlanner::loadProfile(Block& b) {
  const float inv2Accel = 0.5f / b.acceleration;
  const float exitSqr = exitSpeedSqr();
  exitSpeed_ = std::sqrt(exitSqr);
  ramp_ = kAccelerate;
  accelerateUntil_ = b.millimeters;
  const float nominal = nominalSpeed(b);
  const float nominalSqr = std::max(nominal * nominal, b.entrySpeedSqr);
  const float intersect = 0.5f * (b.millimeters + inv2Accel * (b.entrySpeedSqr - exitSqr));
  if (intersect > 0) {
    if (intersect < b.millimeters) {
      decelerateAfter_ = inv2Accel * (nominalSqr - exitSqr);
      if (decelerateAfter_ < intersect) {  // a trapezoid
        maximumSpeed_ = std::sqrt(nominalSqr);
        if (b.entrySpeedSqr == nominalSqr) {
          ramp_ = kCruise;
        } else {
          accelerateUntil_ -= inv2Accel * (nominalSqr - b.entrySpeedSqr);
        }
      } else {  // a triangle
        accelerateUntil_ = intersect;
        decelerateAfter_ = intersect;
        maximumSpeed_ = std::sqrt(2 * b.acceleration * intersect + exitSqr);
      }
    } else {
      ramp_ = kDecelerate;
      decelerateAfter_ = b.millimeters;
    }
  } else {  // acceleration only
    accelerateUntil_ = 0;
    decelerateAfter_ = 0;
    maximumSpeed_ = exitSpeed_;
  }
}

// Cuts one segment off the tail block from mmRemaining on: at most 10 ms,
// longer when it would hold no step. Its time in minutes goes to dt, the
// planner's steps it took to cuts; ramp_ and currentSpeed_ follow it.
MotionPlanner::Cut MotionPlanner::cut(const Block& b, float& mmRemaining, float& dt,
                                      uint32_t& cuts) {
  float dtMax = kSegmentMinutes;
  float timeVar = dtMax;
  dt = 0;
  cuts = 0;
  const float minimumMm = std::max(0.0f, mmRemaining - minimumMm_);
  do {
    if (++cuts > kMostCuts) return Cut::kTooLong;
    switch (ramp_) {
      case kAccelerate: {
        const float gain = b.acceleration * timeVar;
        mmRemaining -= timeVar * (currentSpeed_ + 0.5f * gain);
        if (mmRemaining < accelerateUntil_) {
          // The ramp ends inside this segment: the rest of it cruises or brakes.
          mmRemaining = accelerateUntil_;
          timeVar = 2 * (b.millimeters - mmRemaining) / (currentSpeed_ + maximumSpeed_);
          ramp_ = mmRemaining == decelerateAfter_ ? kDecelerate : kCruise;
          currentSpeed_ = maximumSpeed_;
        } else {
          currentSpeed_ += gain;
        }
        break;
      }
      case kCruise: {
        const float step = maximumSpeed_ * timeVar;
        const float left = mmRemaining - step;
        if (left < decelerateAfter_) {
          timeVar = (mmRemaining - decelerateAfter_) / maximumSpeed_;
          mmRemaining = decelerateAfter_;
          ramp_ = kDecelerate;
        } else {
          if (timeVar >= 0.5f * kSegmentMinutes) {
            // A whole 10 ms of cruise below half the last bit of the
            // distance left moves nowhere, and would again and again.
            if (left == mmRemaining) return Cut::kNeverEnds;
            if (std::fabs((mmRemaining - left) - step) > kLostShare * step) {
              notice(b, PrecisionNotice::kBeyondPrecision);
            }
          }
          mmRemaining = left;
        }
        break;
      }
      default: {
        const float loss = b.acceleration * timeVar;
        if (currentSpeed_ > loss) {
          const float left = mmRemaining - timeVar * (currentSpeed_ - 0.5f * loss);
          if (left > 0) {
            mmRemaining = left;
            currentSpeed_ -= loss;
            break;
          }
        }
        // The block ends inside this segment.
        timeVar = 2 * mmRemaining / (currentSpeed_ + exitSpeed_);
        mmRemaining = 0;
        currentSpeed_ = exitSpeed_;
      }
    }
    dt += timeVar;
    if (dt < dtMax) {
      timeVar = dtMax - dt;  // a ramp changed: go on to the segment's full time
    } else if (mmRemaining > minimumMm) {
      dtMax += kSegmentMinutes;  // too slow for a whole step yet: a longer segment
      timeVar = dtMax - dt;
    } else {
      break;
    }
  } while (mmRemaining > 0);
  return Cut::kDone;
}

// Cuts the next segment off the tail block and counts the timer ticks it
// takes to step; past the line's budget a long cruise goes in batches, and
// past the second budget the rest in closed form.
bool MotionPlanner::prepareSegment() {
  if (!preparing_) {
    if (tail_ == head_) return false;
    preparing_ = true;
    Block& b = ring_[tail_];
    if (reloadProfile_) {
      reloadProfile_ = false;
    } else {
      stepsRemaining_ = static_cast<float>(b.stepEvents);
      stepPerMm_ = stepsRemaining_ / b.millimeters;
      minimumMm_ = kMinimumStepsPerSegment / stepPerMm_;
      dtRemainder_ = 0;
      currentSpeed_ = std::sqrt(b.entrySpeedSqr);
      blockNotice_ = PrecisionNotice::kNone;
      if (b.line < 0 || b.line != workLine_) {
        workLine_ = b.line;
        work_ = 0;
      }
      if (stepsRemaining_ > kWholeStepsInFloat) notice(b, PrecisionNotice::kBeyondPrecision);
    }
    loadProfile(b);
  }
  Block& b = ring_[tail_];
  if (work_ >= closedFormFrom_) {
    finishExactly(b);
    return true;
  }
  if (work_ >= batchFrom_ && ramp_ == kCruise && cruiseInBatches(b)) return true;

  float mmRemaining = b.millimeters;
  float dt = 0;
  uint32_t cuts = 0;
  const Cut how = cut(b, mmRemaining, dt, cuts);
  work_ += cuts;
  if (how != Cut::kDone) {
    if (how == Cut::kNeverEnds) notice(b, PrecisionNotice::kNeverEnds);
    finishExactly(b);
    return true;
  }

  // Whole steps only: the part of a step left over is carried, with its
  // time, into the next segment's rate.
  const float stepsLeft = stepPerMm_ * mmRemaining;
  const float wholeLeft = ceilCount(stepsLeft);
  const float wholeBefore = ceilCount(stepsRemaining_);
  if (!(wholeBefore - stepsLeft > 0)) {
    // A segment the float step count cannot tell from the last: its step
    // rate has no finite value, and the firmware's steps no meaning.
    notice(b, PrecisionNotice::kNoStep);
    finishExactly(b);
    return true;
  }
  const uint32_t steps = static_cast<uint32_t>(wholeBefore - wholeLeft);
  dt += dtRemainder_;
  const float minutesPerStep = dt / (wholeBefore - stepsLeft);
  ticks_ += ticksOfSteps(steps, minutesPerStep);

  b.millimeters = mmRemaining;
  stepsRemaining_ = wholeLeft;
  dtRemainder_ = (wholeLeft - stepsLeft) * minutesPerStep;
  // All of the block is in segments: its slot is free for the next line.
  if (mmRemaining <= 0) blockDone();
  return true;
}

// Whole 10 ms segments of a long cruise at once, a binade of the float
// distance left at a time: within one, each segment takes off the same
// float length in the same time, so its steps add up to the difference of
// the step counts at the ends, each timed at the segments' rate. Leaves the
// cruise's last segments, and any binade whose segments differ, to be cut
// one by one. False when it timed nothing.
bool MotionPlanner::cruiseInBatches(Block& b) {
  const float length = b.millimeters;
  const float binade = std::ldexp(1.0f, std::ilogb(length));
  const float margin = decelerateAfter_ + 4 * (maximumSpeed_ * kSegmentMinutes + minimumMm_);
  const float until = std::max(binade, margin);
  if (!(length > until)) return false;
  // Two segments as the stepper cuts them; the batch repeats them.
  const float speed = currentSpeed_;
  float first = length, second = 0, dt1 = 0, dt2 = 0;
  uint32_t cuts1 = 0, cuts2 = 0;
  const Cut how1 = cut(b, first, dt1, cuts1);
  second = first;
  const Cut how2 = how1 == Cut::kDone ? cut(b, second, dt2, cuts2) : how1;
  work_ += cuts1 + cuts2;
  const float each = length - first;
  if (how2 != Cut::kDone || ramp_ != kCruise || first - second != each || dt1 != dt2 ||
      !(each > 0)) {
    ramp_ = kCruise;  // as it was: the segments are cut again one by one
    currentSpeed_ = speed;
    return false;
  }
  const double count = std::floor((static_cast<double>(length) - until) / each);
  const double end = length - count * each;
  const float endMm = static_cast<float>(end);
  if (count < 2 || static_cast<double>(endMm) != end) return false;
  const float stepsLeft = stepPerMm_ * endMm;
  const float wholeLeft = ceilCount(stepsLeft);
  const float wholeBefore = ceilCount(stepsRemaining_);
  if (!(wholeLeft < wholeBefore)) return false;
  const float minutesPerStep = dt1 / (stepPerMm_ * each);
  ticks_ += ticksOfSteps(static_cast<uint64_t>(wholeBefore - wholeLeft), minutesPerStep);
  b.millimeters = endMm;
  stepsRemaining_ = wholeLeft;
  dtRemainder_ = (wholeLeft - stepsLeft) * minutesPerStep;
  ++work_;
  return true;
}

// The rest of the tail block timed with exact arithmetic along its profile:
// the ramps at the block's acceleration, the cruise at its top speed, no
// step slower than the firmware's longest.
void MotionPlanner::finishExactly(Block& b) {
  double left = b.millimeters, speed = currentSpeed_, minutes = 0;
  const double longest = static_cast<double>(stepPerMm_) * kLongestStepMinutes;
  auto phase = [&](double distance, double from, double to) {
    if (!(distance > 0)) return;
    const double ramp = from + to > 0 ? 2 * distance / (from + to) : HUGE_VAL;
    minutes += std::min(ramp, distance * longest);
  };
  if (ramp_ == kAccelerate) {
    const double until = std::min(left, std::max(0.0, static_cast<double>(accelerateUntil_)));
    phase(left - until, speed, maximumSpeed_);
    left = until;
    speed = maximumSpeed_;
  }
  if (ramp_ != kDecelerate) {
    const double after = std::min(left, std::max(0.0, static_cast<double>(decelerateAfter_)));
    phase(left - after, speed, speed);
    left = after;
  }
  phase(left, speed, exitSpeed_);
  if (std::isfinite(minutes)) exactMinutes_ += minutes;
  currentSpeed_ = exitSpeed_;
  b.millimeters = 0;
  stepsRemaining_ = 0;
  dtRemainder_ = 0;
  blockDone();
}

void MotionPlanner::blockDone() {
  preparing_ = false;
  if (planned_ == tail_) planned_ = after(tail_);
  tail_ = after(tail_);
}

void MotionPlanner::notice(const Block& b, PrecisionNotice kind) {
  if (kind <= blockNotice_) return;
  blockNotice_ = kind;
  // Once for each line: the chords of an arc share their line's notice, and
  // a graver one takes the place of the one still waiting.
  if (b.line >= 0 && b.line == noticedLine_) {
    if (kind <= noticedKind_) return;
    noticedKind_ = kind;
    if (noticeCount_ > 0) {
      PlannerNotice& last = notices_[(noticeFirst_ + noticeCount_ - 1) % kBufferSlots];
      if (last.line == b.line) {
        last.kind = kind;
        return;
      }
    }
  }
  noticedLine_ = b.line;
  noticedKind_ = kind;
  if (noticeCount_ == kBufferSlots) return;  // the reader takes them after each call
  notices_[(noticeFirst_ + noticeCount_++) % kBufferSlots] = {b.line, kind};
}

bool MotionPlanner::takeNotice(PlannerNotice& n) {
  if (noticeCount_ == 0) return false;
  n = notices_[noticeFirst_];
  noticeFirst_ = (noticeFirst_ + 1) % kBufferSlots;
  --noticeCount_;
  return true;
}

bool MotionPlanner::halted() {
  if (stopped_) return true;
  if (!stop_ || !stop_->load(std::memory_order_relaxed)) return false;
  // What is queued is dropped: a stopped call has no time to give.
  stopped_ = true;
  tail_ = head_;
  planned_ = head_;
  preparing_ = false;
  reloadProfile_ = false;
  segmentsQueued_ = 0;
  running_ = false;
  return true;
}

void MotionPlanner::fillSegments() {
  while (segmentsQueued_ < kSegmentSlots - 1 && !halted() && prepareSegment()) ++segmentsQueued_;
}

void MotionPlanner::startCycle() {
  running_ = true;
  waitSeconds_ += pendingWait_;
  pendingWait_ = 0;
  fillSegments();
}

void MotionPlanner::runToRest() {
  if (!running_) {
    if (tail_ == head_) return;
    startCycle();
  }
  while (segmentsQueued_ > 0) {
    if (halted()) return;
    --segmentsQueued_;
    fillSegments();
  }
  running_ = false;
  ++result_.fullStops;
  // The motors are held a while after the last step before they are let go.
  if (settings_.stepIdleDelay != 255) pendingWait_ += settings_.stepIdleDelay / 1000.0;
}

void MotionPlanner::planSync() { runToRest(); }

void MotionPlanner::planDwell(double seconds) {
  runToRest();
  const float steps = std::ceil(kDwellStepsPerSecond * static_cast<float>(seconds));
  if (steps > 0) pendingWait_ += steps / static_cast<double>(kDwellStepsPerSecond);
}

PlannedTime MotionPlanner::finish() {
  runToRest();
  pendingWait_ = 0;
  result_.seconds = static_cast<double>(ticks_) / kTimerTicksPerSecond + exactMinutes_ * 60 +
                    waitSeconds_;
  return result_;
}
