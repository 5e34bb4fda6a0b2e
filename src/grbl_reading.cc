#include "grbl_reading.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "burn_dispatch.h"
#include "diagnostics.h"

namespace {

constexpr double kMmPerInch = 25.4;
constexpr double kPi = 3.14159265358979323846;
// An arc whose start and end directions are closer than this is a full circle.
constexpr double kFullCircleAngle = 5e-7;
constexpr double kFanFullPower = 255;   // M106 without S
constexpr int32_t kShownWarnings = 20;  // warning lines written per job

// What a line's G words and axis words are for.
enum AxisCommand : int8_t { kNoAxisCommand, kNonModal, kMotion, kToolLength };

// Modal groups, one bit each: the G groups by their number, the M groups
// from bit 20.
enum Group : int8_t {
  kNonModalGroup = 0,
  kMotionGroup = 1,
  kPlaneGroup = 2,
  kDistanceGroup = 3,
  kArcDistanceGroup = 4,
  kFeedModeGroup = 5,
  kUnitsGroup = 6,
  kCutterGroup = 7,
  kToolLengthGroup = 8,
  kCoordGroup = 12,
  kControlGroup = 13,
  kStopGroup = 20,
  kSpindleGroup = 21,
  kCoolantGroup = 22,
  kFanGroup = 23,
};

constexpr uint32_t bit(char letter) { return 1u << (letter - 'A'); }
constexpr uint32_t kAxisWords = bit('X') | bit('Y') | bit('Z');

// Codes of the non-modal commands: the G number times ten.
constexpr int16_t kDwell = 40, kSetCoordinates = 100, kHome28 = 280, kSetHome28 = 281,
                  kHome30 = 300, kSetHome30 = 301, kMachineCoordinates = 530, kSetOffset = 920,
                  kClearOffset = 921;

// The start of a line for a warning: at most 60 bytes, control bytes as blanks.
std::string excerpt(std::string_view text) {
  std::string s(text.substr(0, 60));
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < ' ') c = ' ';
  }
  if (text.size() > 60) s += "...";
  return s;
}

// Whether the number after the first word of letter in a line's text goes on
// with an exponent ("R1e30"), which the firmware does not read: it takes the
// digits before it and the "e" as a word of its own.
bool exponentAfter(std::string_view text, char letter) {
  const char lower = static_cast<char>(letter - 'A' + 'a');
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(' || text[i] == ';') return false;  // a comment
    if (text[i] != letter && text[i] != lower) continue;
    size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j < text.size() && (text[j] == '-' || text[j] == '+')) ++j;
    const size_t digits = j;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.')) ++j;
    return j > digits && j < text.size() && (text[j] == 'e' || text[j] == 'E');
  }
  return false;
}

// Why the firmware's arithmetic cannot carry out a move as programmed.
const char* precisionProblem(PrecisionNotice kind) {
  switch (kind) {
    case PrecisionNotice::kNeverEnds:
      return "its 10 ms segment is below the last bit of the distance left, so the firmware "
             "would never finish it; the rest of it is timed with exact arithmetic";
    case PrecisionNotice::kNoStep:
      return "a segment its float step count cannot tell from the one before; the rest of it "
             "is timed with exact arithmetic";
    default:
      return "its float distance or step count drops part of its segments; the firmware's "
             "rounding is kept";
  }
}

std::string commandName(char letter, double value) {
  return std::string(1, letter) + formatNumber(value);
}

}  // namespace

// One line's words as the firmware reads them, and what the checks worked
// out from them; nothing here is committed until the line has passed.
struct GrblReading::Block {
  GrblModal modal;        // the modes as the line leaves them
  int16_t nonModal = -1;  // G4, G10, G28, G28.1, G30, G30.1, G53, G92, G92.1 as codes
  int8_t stop = -1;       // M0, M1, M2 or M30
  int8_t fan = -1;        // M106 or M107
  AxisCommand axisCommand = kNoAxisCommand;
  uint32_t groups = 0;           // modal groups named
  uint32_t words = 0;            // value letters given
  double value[26];              // by letter; meaningful only where words says it was given
  double target[3] = {0, 0, 0};  // machine coordinates of the move's end, mm
  double feed = 0.0, speed = 0.0;
  double offset[2] = {0, 0};  // arc centre from the start, mm
  double radius = 0.0;

  bool has(char letter) const { return (words & bit(letter)) != 0; }
  // The value of a letter, 0 for one the line does not give (as an arc's
  // missing I or J is 0).
  double operator[](char letter) const { return has(letter) ? value[letter - 'A'] : 0.0; }
};

GrblReading::GrblReading(const ReadingSetup& setup)
    : maxPower_(setup.maxPower), machineText_(setup.machine), scanning_(setup.firstPass) {
  // A first pass is timed by nothing: the arc tolerance that cuts its arcs
  // into chords comes from the machine option at once.
  if (scanning_) arcTolerance_ = machineOption().arcTolerance;
}

std::unique_ptr<Reading> makeGrblReading(const ReadingSetup& setup) {
  return std::make_unique<GrblReading>(setup);
}

const MachineSettings& GrblReading::machineOption() {
  if (machineRead_) return machine_;
  machineRead_ = true;
  const std::string why = applyMachineText(machineText_, machine_);
  if (!why.empty()) {
    if (!scanning_) {
      reportError("Warning: machine option not taken, " + why +
                  "; the firmware's defaults are used");
    }
    machine_ = MachineSettings();
  }
  return machine_;
}

const MachineSettings* GrblReading::firmwareMachine() { return &machineOption(); }

void GrblReading::timeWith(Timing& timing) {
  Reading::timeWith(timing);
  arcTolerance_ = machineOption().arcTolerance;
  if (MachineSettings* m = planning(); m && maxPower_ > 0) m->maxSpindle = maxPower_;
}

Bounds GrblReading::drawnBounds(const PreviewRenderer&) const {
  const Bounds& b = grblDrawnBounds(traits_, decideGrblPower(traits_, maxPower_));
  return drewSomething(b) ? b : Bounds();
}

void GrblReading::takeFirstPass(const Reading& first) {
  // Made by the same row as this reading.
  power_ = decideGrblPower(static_cast<const GrblReading&>(first).traits(), maxPower_);
}

std::string GrblReading::nothingDrawnReason() const {
  return grblNothingDrawnReason(traits_, decideGrblPower(traits_, maxPower_));
}

ReadingFigures GrblReading::figures() const {
  ReadingFigures f;
  f.standardReading = true;
  f.warnings = warnings_;
  return f;
}

const char* GrblReading::faintBurnsReason() const {
  if (!faintBurns_) return nullptr;
  return "every burn's power is too small a share of the full power to leave a mark";
}

void GrblReading::takeLine(PreviewRenderer& r, std::string_view text, LineWords&,
                           int32_t fileLine) {
  lineNumber_ = fileLine;
  readLine(scanning_ ? nullptr : &r, text);
}

void GrblReading::readLine(PreviewRenderer* r, std::string_view text) {
  if (!(cutCommonLine(text, common_) && takeCommon(r))) readAnyLine(r, text);
  reportNotices();
}

void GrblReading::reportNotices() {
  PlannerNotice n;
  while (timing().takeNotice(n)) {
    // Not a line passed over: counted apart, and shown as often.
    if (++precisionWarnings_ <= kShownWarnings) {
      reportError(formatText("Warning: line %d, a move beyond the firmware's precision: %s", n.line,
                             precisionProblem(n.kind)));
    }
  }
}

void GrblReading::readAnyLine(PreviewRenderer* r, std::string_view text) {
  cutGrblLine(text, words_);
  text_ = text;
  const char* problem = nullptr;
  Block b;
  switch (words_.kind) {
    case GrblLineKind::Empty:
    case GrblLineKind::Skipped:
      return;
    case GrblLineKind::Setting:
      takeSetting(text);
      return;
    case GrblLineKind::Malformed:
      problem = words_.problem;
      break;
    case GrblLineKind::Words:
      problem = decide(b);
      break;
  }
  if (problem) {
    warn(problem, text);
    return;
  }
  // The whole line is carried out in both passes, its fan word too: the
  // fan's power weighs burns only when M106 drives the laser (burning()), so
  // a part fan's line still moves, sets modes and burns as its other words say.
  if (b.fan >= 0) traits_.usesFan = true;
  act(r, b);
}

void GrblReading::warn(const char* problem, std::string_view text) {
  if (scanning_) return;
  // A job from another machine may refuse thousands of lines: the first
  // ones show what is wrong, the rest are counted.
  if (++warnings_ <= kShownWarnings) {
    reportError(formatText("Warning: line %d passed over, %s: %s", lineNumber_, problem,
                           excerpt(text).c_str()));
  }
}

std::string applyMachineText(std::string_view text, MachineSettings& settings) {
  size_t first = 0;
  while (first < text.size() && (text[first] == ' ' || text[first] == '\t')) ++first;
  if (first == text.size() || text[first] != '{') return settings.parse(text);
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!j.is_object()) return "not a JSON object of settings";
  for (const auto& [key, value] : j.items()) {
    std::string item = key + "=";
    if (value.is_number()) {
      item += formatNumber(value.get<double>());
    } else if (value.is_string()) {
      item += value.get<std::string>();
    } else {
      return key + ": not a number";
    }
    if (item.find_first_of(", \t\r\n") != std::string::npos) return key + ": not a number";
    const std::string why = settings.parse(item);
    if (!why.empty()) return why;
  }
  return std::string();
}

void GrblReading::takeMachineHeader(std::string_view text) {
  MachineSettings* planned = planning();
  MachineSettings s = planned ? *planned : MachineSettings();
  if (!planned) s.arcTolerance = arcTolerance_;
  const std::string why = applyMachineText(text, s);
  if (!why.empty()) {
    reportError("Warning: header \"machine\" not taken, " + why);
    return;
  }
  if (maxPower_ > 0) s.maxSpindle = maxPower_;
  arcTolerance_ = s.arcTolerance;
  if (planned) *planned = s;
}

void GrblReading::begin(PreviewRenderer& r) {
  r.config.powerFactor = 1.0;
  r.bounds = kNothingBurned;
}

void GrblReading::finish(PreviewRenderer& r) {
  reportNotices();
  // Nothing burned: the bounds a run starts with, as the result gives them.
  if (!(r.bounds.left <= r.bounds.right)) r.bounds = Bounds();
  if (precisionWarnings_ > kShownWarnings) {
    reportError(formatText("Warning: %d more moves beyond the firmware's precision, not shown",
                           precisionWarnings_ - kShownWarnings));
  }
  if (warnings_ <= kShownWarnings) return;
  reportError(formatText("Warning: %d more lines passed over, not shown (%d in all)",
                         warnings_ - kShownWarnings, warnings_));
}

void GrblReading::takeSetting(std::string_view text) {
  const int32_t number = words_.settingNumber;
  const double value = words_.settingValue;
  if (MachineSettings* planned = planning(); planned && number >= 0) {
    // The firmware takes settings only at rest, and refuses what it does
    // not know; the planner applies them to the moves after the line.
    if (timing().moving()) return warn("a setting while the machine moves", text);
    if (const char* why = planned->set(number, value)) return warn(why, text);
    if (maxPower_ > 0) planned->maxSpindle = maxPower_;
    arcTolerance_ = planned->arcTolerance;
  } else if (number == 12 && value > 0) {
    arcTolerance_ = value;
  } else if (number < 0) {
    // "$12=1e-5" and the like: the firmware reads no exponent and refuses the
    // line; its other `$` commands have no `=` after a number.
    size_t i = text.find('$') + 1;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i > text.find('$') + 1 && i < text.size() && text[i] == '=') {
      return warn("a setting whose value is not a plain number", text);
    }
  }
  if (number == 30) traits_.setting30 = value;
}

// decide() and act() in one for a line of the usual form, with the same
// outcome; false, with nothing changed, for a line that decide() would
// refuse and for one in the rarer modes (inverse time, no motion, arcs),
// which the whole reading takes instead.
bool GrblReading::takeCommon(PreviewRenderer* r) {
  const GrblCommonLine& c = common_;
  if (modal_.inverseTime) return false;
  if ((c.has('F') && c['F'] < 0) || (c.has('S') && c['S'] < 0)) return false;
  const int8_t motion = c.motion >= 0 ? c.motion : modal_.motion;
  const bool absolute = c.distance >= 0 ? c.distance == 90 : modal_.absolute;
  const double unit = modal_.inches ? kMmPerInch : 1.0;
  const double feed = c.has('F') ? c['F'] * unit : feed_;
  const uint32_t axisWords = c.letters & 7;  // the slots of X, Y and Z
  if (c.motion >= 0 || axisWords) {
    if (motion > 1) return false;
    if (motion == 1 && feed == 0) return false;
  }
  double target[3];
  if (axisWords) {
    const double* origin = coordSystems_[modal_.coordSystem];
    for (int i = 0; i < 3; ++i) {
      const char letter = static_cast<char>('X' + i);
      if (!c.has(letter)) {
        target[i] = position_[i];
      } else if (absolute) {
        target[i] = c[letter] * unit + origin[i] + offsetG92_[i];
      } else {
        target[i] = position_[i] + c[letter] * unit;
      }
    }
  }

  if (planning()) {
    LineSyncs syncs;
    syncs.motionBefore = modal_.motion;
    syncs.motionAfter = motion;
    syncs.spindleBefore = syncs.spindleAfter = modal_.spindle;
    if (c.spindle >= 0) syncs.spindleAfter = c.spindle;
    syncs.speedChanged = c.has('S') && c['S'] != speed_;
    syncs.moves = axisWords != 0;
    this->syncs(r, syncs, true);
  }
  feed_ = feed;
  if (c.has('S')) {
    speed_ = c['S'];
    traits_.largestS = std::max(traits_.largestS, speed_);
  }
  if (c.spindle >= 0) {
    modal_.spindle = c.spindle;
    if (c.spindle != 5) traits_.turnsLaserOn = true;
  }
  modal_.absolute = absolute;
  modal_.motion = motion;
  if (axisWords) move(r, motion, target, feed_, feed_, false);
  return true;
}

const char* GrblReading::decide(Block& b) {
  b.modal = modal_;
  for (const GrblWord& w : words_.words) {
    const bool command = w.letter == 'G' || w.letter == 'M';
    const char* problem = command ? takeCommand(b, w.letter, w.value)
                                  : takeValue(b, w.letter, w.value);
    if (problem) return problem;
  }
  return check(b);
}

// A G or M word: its command, its modal group and the mode it sets.
const char* GrblReading::takeCommand(Block& b, char letter, double v) {
  if (!(v >= 0 && v < 1000))
    return (named_ = "unsupported command " + commandName(letter, v)).c_str();
  int whole = static_cast<int>(v);
  int hundredths = static_cast<int>(std::lround(100 * (v - whole)));
  if (hundredths == 100) {
    ++whole;
    hundredths = 0;
  }
  int group = -1;
  bool fraction = hundredths != 0;  // a fraction that no command takes
  if (letter == 'G') {
    switch (whole) {
      case 10:
      case 28:
      case 30:
      case 92:
        if (hundredths == 0) {
          if (b.axisCommand != kNoAxisCommand) return "a move and an axis command on one line";
          b.axisCommand = kNonModal;
        }
        [[fallthrough]];
      case 4:
      case 53:
        group = kNonModalGroup;
        if ((whole == 28 || whole == 30 || whole == 92) && hundredths == 10) fraction = false;
        b.nonModal = static_cast<int16_t>(whole * 10 + hundredths / 10);
        break;
      case 0:
      case 1:
      case 2:
      case 3:
        if (b.axisCommand != kNoAxisCommand) return "a move and an axis command on one line";
        b.axisCommand = kMotion;
        [[fallthrough]];
      case 80:
        group = kMotionGroup;
        b.modal.motion = static_cast<int8_t>(whole);
        break;
      case 17:
      case 18:
      case 19:
        group = kPlaneGroup;
        b.modal.plane = static_cast<int8_t>(whole);
        break;
      case 90:
      case 91:
        if (hundredths == 0) {
          group = kDistanceGroup;
          b.modal.absolute = whole == 90;
        } else if (whole == 91 && hundredths == 10) {
          group = kArcDistanceGroup;  // arc centres relative to the start: as always
          fraction = false;
        }
        break;
      case 93:
      case 94:
        group = kFeedModeGroup;
        b.modal.inverseTime = whole == 93;
        break;
      case 20:
      case 21:
        group = kUnitsGroup;
        b.modal.inches = whole == 20;
        break;
      case 40:
        group = kCutterGroup;
        break;
      case 43:
      case 49:
        if (b.axisCommand != kNoAxisCommand) return "a move and an axis command on one line";
        b.axisCommand = kToolLength;
        if (whole == 49 || hundredths == 10) {
          group = kToolLengthGroup;
          fraction = false;
        }
        break;
      case 54:
      case 55:
      case 56:
      case 57:
      case 58:
      case 59:
        group = kCoordGroup;
        b.modal.coordSystem = static_cast<int8_t>(whole - 54);
        break;
      case 61:
        group = kControlGroup;
        break;
      default:
        break;
    }
  } else {
    switch (whole) {
      case 0:
      case 1:
      case 2:
      case 30:
        group = kStopGroup;
        b.stop = static_cast<int8_t>(whole);
        break;
      case 3:
      case 4:
      case 5:
        group = kSpindleGroup;
        b.modal.spindle = static_cast<int8_t>(whole);
        break;
      case 7:
      case 8:
      case 9:
        group = kCoolantGroup;
        b.modal.coolant = static_cast<int8_t>(whole);
        break;
      case 106:
      case 107:
        group = kFanGroup;
        b.fan = static_cast<int8_t>(whole);
        break;
      default:
        break;
    }
  }
  if (group < 0 || fraction) {
    return (named_ = "unsupported command " + commandName(letter, v)).c_str();
  }
  if (b.groups & (1u << group)) return "two commands of one modal group";
  b.groups |= 1u << group;
  return nullptr;
}

// A value word: its letter and number kept, once, and the words that the
// firmware takes and ignores passed over.
const char* GrblReading::takeValue(Block& b, char letter, double v) {
  switch (letter) {
    case 'F':
    case 'I':
    case 'J':
    case 'K':
    case 'L':
    case 'N':
    case 'P':
    case 'R':
    case 'S':
    case 'T':
    case 'X':
    case 'Y':
    case 'Z':
      if (b.words & bit(letter)) return (named_ = std::string("two ") + letter + " words").c_str();
      if (v < 0 &&
          (letter == 'F' || letter == 'N' || letter == 'P' || letter == 'S' || letter == 'T')) {
        return (named_ = std::string("a negative ") + letter + " value").c_str();
      }
      b.words |= bit(letter);
      b.value[letter - 'A'] = v;
      break;
    case 'E':
      traits_.extrudes = true;
      break;
    case 'A':
    case 'B':
    case 'C':
    case 'U':
    case 'V':
    case 'W':
      break;  // axes that draw nothing
    default:
      return (named_ = std::string("unsupported word ") + letter).c_str();
  }
  return nullptr;
}

// An arc's centre and radius, from R or from I and J, and whether the
// firmware would take it.
const char* GrblReading::checkArc(Block& b, double unit, uint32_t& unused) {
  if (b.modal.plane != 17) return "arcs are read only in the XY plane (G17)";
  if (!(b.words & (bit('X') | bit('Y')))) return "an arc without X or Y";
  const double x = b.target[0] - position_[0];
  const double y = b.target[1] - position_[1];
  if (b.has('R')) {
    unused &= ~bit('R');
    if (x == 0 && y == 0) return "an arc by R that ends where it starts";
    if (exponentAfter(text_, 'R')) {
      return "an R value with an exponent, which the firmware reads as R and a word E";
    }
    double r = b['R'] * unit;
    double h = 4.0 * r * r - x * x - y * y;
    if (h < 0) return "an arc radius too small for its end point";
    // The centre lies on the perpendicular through the chord's middle:
    // to the right of the chord for G2, to the left for G3, and on the
    // other side for a negative R (the long way round).
    h = -std::sqrt(h) / std::hypot(x, y);
    if (b.modal.motion == 3) h = -h;
    if (r < 0) {
      h = -h;
      r = -r;
    }
    b.offset[0] = 0.5 * (x - y * h);
    b.offset[1] = 0.5 * (y + x * h);
    b.radius = r;
  } else {
    if (!(b.words & (bit('I') | bit('J')))) return "an arc without I or J";
    unused &= ~(bit('I') | bit('J') | bit('K'));
    b.offset[0] = b['I'] * unit;
    b.offset[1] = b['J'] * unit;
    b.radius = std::hypot(b.offset[0], b.offset[1]);
    const double toEnd = std::hypot(x - b.offset[0], y - b.offset[1]);
    const double mismatch = std::fabs(toEnd - b.radius);
    if (mismatch > 0.005 && (mismatch > 0.5 || mismatch > 0.001 * b.radius)) {
      return "an arc whose end is not on its circle";
    }
  }
  return nullptr;
}

const char* GrblReading::check(Block& b) {
  // Checks, in the order of execution, with the values in mm.
  const double unit = b.modal.inches ? kMmPerInch : 1.0;
  uint32_t unused = b.words & ~(bit('F') | bit('N') | bit('S') | bit('T'));
  const uint32_t axisWords = b.words & kAxisWords;
  if (b.modal.inverseTime) {
    b.feed = b.has('F') ? b['F'] : 0.0;
  } else {
    b.feed = b.has('F') ? b['F'] * unit : (modal_.inverseTime ? 0.0 : feed_);
  }
  b.speed = speed_;
  if (b.has('S') && b.fan != 106) b.speed = b['S'];
  if (b.fan == 106) unused &= ~bit('P');  // the fan's number

  if (b.nonModal == kDwell) {
    if (!b.has('P')) return "G4 without P";
    unused &= ~bit('P');
  }
  if (b.nonModal == kSetCoordinates) {
    if (!axisWords) return "G10 without axis words";
    if (!b.has('L') || !b.has('P')) return "G10 without L or P";
    const double l = b['L'], p = b['P'];
    if (!((l == 2 || l == 20) && p == std::floor(p) && p >= 0 && p <= 6)) {
      return "unsupported G10 (only L2 and L20 with P0 to P6)";
    }
    unused &= ~(bit('L') | bit('P'));
  }
  if (b.nonModal == kSetOffset && !axisWords) return "G92 without axis words";

  // Axis words with no command of their own repeat the motion mode.
  if (axisWords && b.axisCommand == kNoAxisCommand) b.axisCommand = kMotion;
  const double* origin = coordSystems_[b.modal.coordSystem];
  for (int i = 0; i < 3; ++i) {
    const char letter = static_cast<char>('X' + i);
    if (!b.has(letter)) {
      b.target[i] = position_[i];
    } else if (b.nonModal == kMachineCoordinates) {
      b.target[i] = b[letter] * unit;
    } else if (b.modal.absolute) {
      b.target[i] = b[letter] * unit + origin[i] + offsetG92_[i];
    } else {
      b.target[i] = position_[i] + b[letter] * unit;
    }
  }
  if ((b.nonModal == kHome28 || b.nonModal == kHome30) && !axisWords) {
    b.axisCommand = kNoAxisCommand;  // straight home, no point on the way
  }
  if (b.nonModal == kMachineCoordinates && b.modal.motion != 0 && b.modal.motion != 1) {
    return "G53 without G0 or G1";
  }

  if (b.modal.motion == 80) {
    if (axisWords && b.axisCommand != kNonModal) return "axis words with no motion (G80)";
  } else if (b.axisCommand == kMotion) {
    if (b.modal.motion == 0) {
      if (!axisWords) b.axisCommand = kNoAxisCommand;
    } else {
      if (b.feed == 0) return "no feed rate (F) given yet";
      if (b.modal.motion == 1) {
        if (!axisWords) b.axisCommand = kNoAxisCommand;
      } else {
        if (const char* problem = checkArc(b, unit, unused)) return problem;
      }
    }
  }
  if (b.axisCommand != kNoAxisCommand || b.nonModal == kHome28 || b.nonModal == kHome30) {
    unused &= ~kAxisWords;
  }
  if (unused) {
    std::string letters;
    for (char c = 'A'; c <= 'Z'; ++c) {
      if (unused & bit(c)) letters += c;
    }
    return (named_ = "words no command uses (" + letters + ")").c_str();
  }
  return nullptr;
}

void GrblReading::act(PreviewRenderer* r, const Block& b) {
  const double unit = b.modal.inches ? kMmPerInch : 1.0;
  LineSyncs syncs;
  syncs.motionBefore = modal_.motion;
  syncs.motionAfter = b.modal.motion;
  syncs.spindleBefore = modal_.spindle;
  syncs.spindleAfter = b.modal.spindle;
  syncs.coolantBefore = modal_.coolant;
  syncs.coolantAfter = b.modal.coolant;
  syncs.speedChanged = b.speed != speed_;
  syncs.moves = (b.words & kAxisWords) && b.axisCommand == kMotion;
  syncs.storesData = b.nonModal == kSetCoordinates || b.nonModal == kSetHome28 ||
                     b.nonModal == kSetHome30;
  syncs.stops = b.stop == 0 || b.stop == 2 || b.stop == 30;
  if (b.nonModal == kDwell) syncs.dwell = b['P'];
  this->syncs(r, syncs, true);
  modal_.coolant = b.modal.coolant;
  modal_.inverseTime = b.modal.inverseTime;
  feed_ = b.feed;
  if (b.has('S') && b.fan != 106) traits_.largestS = std::max(traits_.largestS, b.speed);
  speed_ = b.speed;
  modal_.spindle = b.modal.spindle;
  if ((b.groups & (1u << kSpindleGroup)) && modal_.spindle != 5) traits_.turnsLaserOn = true;
  if (b.fan == 106) fanPower_ = b.has('S') ? b['S'] : kFanFullPower;
  if (b.fan == 107) fanPower_ = 0;
  modal_.plane = b.modal.plane;
  modal_.inches = b.modal.inches;
  modal_.coordSystem = b.modal.coordSystem;
  modal_.absolute = b.modal.absolute;

  switch (b.nonModal) {
    case kSetCoordinates: {
      const int p = static_cast<int>(b['P']);
      double* origin = coordSystems_[p == 0 ? modal_.coordSystem : p - 1];
      for (int i = 0; i < 3; ++i) {
        const char letter = static_cast<char>('X' + i);
        if (!b.has(letter)) continue;
        const double v = b[letter] * unit;
        origin[i] = b['L'] == 20 ? position_[i] - offsetG92_[i] - v : v;
      }
      break;
    }
    case kHome28:
    case kHome30: {
      const double* home = b.nonModal == kHome28 ? home28_ : home30_;
      double to[3];
      for (int i = 0; i < 3; ++i) to[i] = home[i];
      if (b.axisCommand == kNonModal) {
        line(r, 0, b.target);
        for (int i = 0; i < 3; ++i) {
          if (!b.has(static_cast<char>('X' + i))) to[i] = position_[i];
        }
      }
      line(r, 0, to);
      break;
    }
    case kSetHome28:
      std::copy(position_, position_ + 3, home28_);
      break;
    case kSetHome30:
      std::copy(position_, position_ + 3, home30_);
      break;
    case kSetOffset:
      for (int i = 0; i < 3; ++i) {
        const char letter = static_cast<char>('X' + i);
        if (b.has(letter)) {
          offsetG92_[i] = position_[i] - coordSystems_[modal_.coordSystem][i] - b[letter] * unit;
        }
      }
      break;
    case kClearOffset:
      std::fill(offsetG92_, offsetG92_ + 3, 0.0);
      break;
    default:
      break;
  }

  modal_.motion = b.modal.motion;
  if (modal_.motion != 80 && b.axisCommand == kMotion) {
    if (modal_.motion <= 1) {
      line(r, modal_.motion, b.target);
    } else {
      arc(r, b);
    }
  }
  this->syncs(r, syncs, false);
  if (b.stop == 2 || b.stop == 30) resetProgram();
}

// The end of a program: the modes that the firmware sets back, the laser
// off. Units, feed, power and the G92 offsets stay.
void GrblReading::resetProgram() {
  modal_.motion = 1;
  modal_.plane = 17;
  modal_.absolute = true;
  modal_.inverseTime = false;
  modal_.coordSystem = 0;
  modal_.spindle = 5;
  modal_.coolant = 9;
  fanPower_ = 0;
}

void GrblReading::line(PreviewRenderer* r, int8_t motion, const double target[3]) {
  double feed = feed_;
  if (motion == 1 && modal_.inverseTime) {
    // F moves a whole line per minute, whatever its length.
    const double dx = target[0] - position_[0], dy = target[1] - position_[1],
                 dz = target[2] - position_[2];
    feed = std::sqrt(dx * dx + dy * dy + dz * dz) * feed_;
  }
  move(r, motion, target, feed, feed_, motion == 1 && modal_.inverseTime);
}

// An arc in the XY plane, Z rising evenly along it, cut into chords as the
// firmware cuts it: their number from the arc tolerance, the points by its
// rotation, so that the drawing and the timing follow the machine's path.
void GrblReading::arc(PreviewRenderer* r, const Block& b) {
  const bool clockwise = modal_.motion == 2;
  FirmwareArc cut(position_, b.target, b.offset, b.radius, clockwise, arcTolerance_);
  const int segments = cut.segments();
  double feed = feed_;
  if (modal_.inverseTime) {
    // F moves the whole arc per minute: its length from its angle.
    const double r0x = -b.offset[0], r0y = -b.offset[1];  // centre to start
    const double rtx = b.target[0] - position_[0] - b.offset[0];
    const double rty = b.target[1] - position_[1] - b.offset[1];  // centre to end
    double travel = std::atan2(r0x * rty - r0y * rtx, r0x * rtx + r0y * rty);
    if (clockwise) {
      if (travel >= -kFullCircleAngle) travel -= 2 * kPi;
    } else if (travel <= kFullCircleAngle) {
      travel += 2 * kPi;
    }
    const double along = travel * b.radius, rise = b.target[2] - position_[2];
    feed = std::sqrt(along * along + rise * rise) * feed_;
  }
  // Under G93 the firmware runs each chord at the arc's count per minute
  // times the chords, as a rate; one chord stays in inverse time.
  const double planFeed = modal_.inverseTime ? feed_ * segments : feed_;
  const bool inverse = modal_.inverseTime && segments == 1;
  double point[3];
  while (cut.next(point)) {
    move(r, modal_.motion, point, feed, planFeed, inverse);
    if (timing().stopped()) return;  // the call is stopped: no more chords
  }
}

bool GrblReading::burning(int8_t motion) const {
  if (motion == 0) return false;
  if (power_.fanLaser) return fanPower_ > 0;
  return (modal_.spindle == 3 || modal_.spindle == 4) && (power_.onOff || speed_ > 0);
}

double GrblReading::burnPower() const {
  if (power_.onOff) return 1000.0;
  const double level = power_.fanLaser ? fanPower_ : speed_;
  return std::min(level / power_.fullPower, 1.0) * 1000.0;
}

void GrblReading::move(PreviewRenderer* r, int motion, const double target[3], double feed,
                       double planFeed, bool inverse) {
  const bool planar = target[0] != position_[0] || target[1] != position_[1];
  // The firmware drops a move of no steps, though its planner sees it.
  const bool dropped = !planar && target[2] == position_[2];
  TimedMove m;
  m.motion = motion == 0 ? 0 : 1;
  std::copy(target, target + 3, m.to);
  m.feed = m.motion == 0 && r ? r->rapidFeed : feed;
  m.planFeed = planFeed;
  m.inverseTime = inverse;
  m.constantLaser = modal_.spindle == 3;
  m.line = lineNumber_;
  m.dropped = dropped;
  if (scanning_ || !r) {
    if (dropped) return;
    if (planar && motion != 0) {
      if (modal_.spindle == 3 || modal_.spindle == 4) {
        traits_.largestBurnS = std::max(traits_.largestBurnS, speed_);
        traits_.movesWhileOn = true;
        widenBounds(traits_.onBounds, position_[0], position_[1], target[0], target[1]);
        if (speed_ > 0)
          widenBounds(traits_.burnBounds, position_[0], position_[1], target[0], target[1]);
      }
      traits_.largestFanBurn = std::max(traits_.largestFanBurn, fanPower_);
      if (fanPower_ > 0) {
        traits_.movesWhileFanOn = true;
        widenBounds(traits_.fanBounds, position_[0], position_[1], target[0], target[1]);
      }
    }
    std::copy(target, target + 3, position_);
    return;
  }
  const bool burn = planar && burning(static_cast<int8_t>(motion));
  m.power = burn ? burnPower() : 0.0;
  if (burn && m.power == 0) faintBurns_ = true;
  timing().move(*r, m);
  if (dropped) return;
  // A run that gathers the bounds alone draws nothing.
  if (burn && m.power > 0 && !r->config.fastDetectBounds && r->imageData) {
    burnSegment(*r, position_[0], position_[1], target[0], target[1], m.power, feed);
  }
  std::copy(target, target + 3, position_);
}

void GrblReading::syncs(PreviewRenderer* r, const LineSyncs& syncs, bool before) {
  if (!r) return;  // a first pass times nothing
  // The firmware's rules, on whatever timing: a timing without a machine
  // model takes the dwell and makes nothing of a full stop.
  struct Target {
    Timing& timing;
    PreviewRenderer& r;
    const MachineSettings& machine;
    const MachineSettings& settings() const { return machine; }
    void planSync() { timing.fullStop(); }
    void planDwell(double seconds) { timing.dwell(r, seconds); }
  };
  static const MachineSettings kNoMachine;
  const MachineSettings* planned = planning();
  Target t{timing(), *r, planned ? *planned : kNoMachine};
  if (before) {
    syncBeforeMoves(t, syncs);
  } else {
    syncAfterMoves(t, syncs);
  }
}
