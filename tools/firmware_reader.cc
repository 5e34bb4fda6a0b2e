/*
 * A job's text is replayed line by line against a model of the firmware's parser, and the outcome
 * is the planned run time with the number of lines refused. Text is split at line ends, each line
 * is stripped to its bare bytes, then it goes either to the settings reader or to the G-code
 * reader. The G-code reader works on a copy of the modes and checks the whole line before it
 * changes any state, so a refused line leaves position, modes and planner as they were. An
 * accepted line then issues its waits, dwells and straight moves to the planner in order, with an
 * optional record of those calls. State carries over from line to line, so lines must be given in
 * job order and the total asked for last.
 */
#include "firmware_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr double kMmPerInch = 25.4;

// Modal groups of the words a line may carry once each.
enum Group {
  // The values serve as bit numbers in one 32-bit mask shared by G and M words, so they must stay
  // distinct and below 32.
  kNonModal,
  kMotion,
  kPlane,
  kDistance,
  kArcDistance,
  kFeedMode,
  kUnits,
  kCutter,
  kToolLength,
  kCoordinates,
  kPath,
  kStop,
  kSpindle,
  kCoolant,
};
// Says which command on the line claims the X, Y and Z words, since only one may. The first value
// must stay zero because the code tests the variable as a plain truth value.
enum AxisCommand { kNoAxisCommand, kNonModalAxes, kMotionAxes, kToolLengthAxes };

// Non-modal commands, as the G number times ten.
constexpr int kNone = 0, kDwell = 40, kSetData = 100, kHome28 = 280, kSetHome28 = 281,
              kHome30 = 300, kSetHome30 = 301, kMachineCoords = 530, kSetOffset = 920,
              kClearOffset = 921;

// The state one line hands to the next. gcodeLine changes a copy first and writes the fields back
// only once the line is accepted.
struct Modes {
  int motion = 0;  // 0-3, 80 none
  int plane = 17;
  bool absolute = true;
  bool inches = false;
  bool inverseTime = false;
  int coordinates = 0;  // G54 + n
  int spindle = 5;      // 3, 4, 5
  int coolant = 0;      // bit 1 flood (M8)
  int stop = 0;         // 0 running, else the M number
  bool toolLength = false;
};

// A job read as the firmware reads it, driving the planner.
class Firmware {
 public:
  // The record is borrowed, not owned, and must outlive this object; null turns recording off.
  explicit Firmware(const MachineSettings& s, std::vector<PlannerCall>* record = nullptr)
      : planner_(s), record_(record) {}

  void takeRawLine(const std::string& raw) {
    // The firmware's line intake: blanks and control bytes dropped, comments
    // in parentheses or after a semicolon dropped, '/' ignored, letters
    // upper-cased, at most 79 bytes.
    line_.clear();
    // The parenthesis state is local, so a comment left open swallows the rest of its own line but
    // not the next one. A semicolon inside parentheses is dropped with the comment and does not
    // end the line.
    bool paren = false, overflow = false;
    for (char ch : raw) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (paren) {
        if (c == ')') paren = false;
        continue;
      }
      if (c <= ' ' || c == '/') continue;
      if (c == '(') {
        paren = true;
        continue;
      }
      if (c == ';') break;
      // Only kept bytes count, so blanks and comments never make a line too long. The 80th kept
      // byte refuses the whole line instead of running a shortened one.
      if (line_.size() >= 79) {
        overflow = true;
        continue;
      }
      line_ += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    }
    if (overflow) {
      ++rejected_;
      return;
    }
    // A line holding only blanks or comments is neither run nor counted as rejected.
    if (line_.empty()) return;
    if (line_[0] == '$') {
      if (!systemLine()) ++rejected_;
      return;
    }
    if (!gcodeLine()) ++rejected_;
  }

  PlannedTime finish() { return planner_.finish(); }
  int rejected() const { return rejected_; }

 private:
  // Reads a number as the firmware does: a sign, digits and one point, no
  // exponent; the first 8 digits kept as a whole number, then scaled by
  // powers of ten in single precision.
  bool readNumber(size_t& i, double& v) {
    // Works on a copy of the index, so a failed read leaves both i and v untouched.
    size_t j = i;
    bool negative = false;
    if (j < line_.size() && (line_[j] == '-' || line_[j] == '+')) negative = line_[j++] == '-';
    uint32_t whole = 0;
    int exponent = 0, digits = 0;
    bool point = false;
    for (; j < line_.size(); ++j) {
      const char c = line_[j];
      if (c >= '0' && c <= '9') {
        // Leading zeros count towards the 8 digits, and eight digits always fit in 32 bits. Later
        // digits before the point only raise the exponent, so 1234567891 becomes 12345678 with
        // exponent 2; later digits after the point are dropped.
        if (++digits <= 8) {
          if (point) --exponent;
          whole = whole * 10 + static_cast<uint32_t>(c - '0');
        } else if (!point) {
          ++exponent;
        }
      } else if (c == '.' && !point) {
        point = true;
      } else {
        break;
      }
    }
    if (digits == 0) return false;
    i = j;
    float f = static_cast<float>(whole);
    if (f != 0) {
      // Each step is rounded back to float, so the order of the steps decides the last bits of the
      // result. For 12.345 the whole number is 12345 with exponent -3: one step by 0.01, then one
      // by 0.1. Scaling once in double would give slightly different targets.
      for (; exponent <= -2; exponent += 2) f = static_cast<float>(f * 0.01);
      if (exponent < 0) {
        f = static_cast<float>(f * 0.1);
      } else {
        for (; exponent > 0; --exponent) f = static_cast<float>(f * 10.0);
      }
    }
    v = negative ? -f : f;
    return true;
  }

  bool systemLine() {
    // A lone $ is accepted and does nothing.
    if (line_.size() == 1) return true;
    const char c = line_[1];
    if (c == '$' || c == 'G' || c == 'C' || c == 'X') {
      // These commands must stand alone on the line. They change nothing here, and only $$ is
      // refused while the planner is moving.
      if (line_.size() != 2) return false;
      return !(c == '$' && planner_.moving());
    }
    if (c == 'J') return false;           // jogging: not in a job
    if (planner_.moving()) return false;  // settings only at rest
    // Expects the form $110=5000 with nothing after the value. Reading starts behind the $, and
    // any other text fails at the first number, the equals sign or the final length check.
    size_t i = 1;
    double number, value;
    if (!readNumber(i, number)) return false;
    if (i >= line_.size() || line_[i++] != '=') return false;
    if (!readNumber(i, value)) return false;
    if (i != line_.size() || number > 255 || number < 0) return false;
    // A null result from set means the setting was taken; anything else makes the line count as
    // rejected.
    return planner_.settings().set(static_cast<int>(number), value) == nullptr;
  }

  // The planner's face for the shared synchronisation rules, recording the
  // calls for the bench.
  friend void syncBeforeMoves<Firmware>(Firmware&, const LineSyncs&);
  friend void syncAfterMoves<Firmware>(Firmware&, const LineSyncs&);
  const MachineSettings& settings() const { return planner_.settings(); }

  void planSync() {
    if (record_) record_->push_back({PlannerCall::kSync, MoveKind(), {0, 0, 0}, 0});
    planner_.planSync();
  }

  void planDwell(double seconds) {
    if (record_) record_->push_back({PlannerCall::kPause, MoveKind(), {0, 0, 0}, seconds});
    planner_.planDwell(seconds);
  }

  // Rapids, feed moves and arc pieces all pass through here, so the record holds the same lines in
  // the same order as the planner gets them.
  void plan(const double target[3], double feed, MoveKind k) {
    if (record_)
      record_->push_back({PlannerCall::kLine, k, {target[0], target[1], target[2]}, feed});
    planner_.planLine(target, feed, k);
  }

  // Reads the committed modes, not the line's copy, so gcodeLine must store the spindle and feed
  // modes before it plans a move. Rapids never carry the inverse-time flag.
  MoveKind kind(bool rapid) const {
    MoveKind k;
    k.rapid = rapid;
    k.inverseTime = modes_.inverseTime && !rapid;
    k.constantLaser = modes_.spindle == 3;
    return k;
  }

  void line(const double target[3], bool rapid, double feed) { plan(target, feed, kind(rapid)); }

  bool gcodeLine() {
    // From here until syncBeforeMoves only locals are written, which is what lets every check
    // simply return false.
    Modes m = modes_;
    uint32_t groups = 0, words = 0;
    // Indexed by letter minus 'A'. Words not given read as 0, so the bit mask must be asked
    // whether a word was present.
    double value[26] = {};
    int axisCommand = kNoAxisCommand, nonModal = kNone;
    size_t i = 0;
    while (i < line_.size()) {
      const char letter = line_[i++];
      if (letter < 'A' || letter > 'Z') return false;
      double v;
      if (!readNumber(i, v)) return false;
      const int whole = static_cast<int>(std::trunc(v));
      // Holds the fraction of a command number in hundredths. Rounding is needed because the
      // number was read in single precision: 92.1 arrives as about 92.0999985 and would be cut to
      // 9 instead of 10.
      int mantissa = static_cast<int>(std::lround(100 * (v - whole)));
      int group = -1;
      if (letter == 'G') {
        switch (whole) {
          case 10:
          case 28:
          case 30:
          case 92:
            // Only the plain forms claim the axis words; G28.1, G30.1 and G92.1 do not. Two claims
            // on one line, such as G1 with G92, refuse it.
            if (mantissa == 0) {
              if (axisCommand) return false;
              axisCommand = kNonModalAxes;
            }
            [[fallthrough]];
          case 4:
          case 53:
            group = kNonModal;
            nonModal = whole * 10;
            // The .1 forms get their own code, so G28.1 becomes 281. The fraction is cleared to
            // mark it as understood, since any fraction still left after the switch refuses the
            // line; G10.1 fails that way.
            if (mantissa == 10 && (whole == 28 || whole == 30 || whole == 92)) {
              nonModal += 1;
              mantissa = 0;
            }
            break;
          case 0:
          case 1:
          case 2:
          case 3:
          case 80:
            if (axisCommand) return false;
            axisCommand = kMotionAxes;
            group = kMotion;
            m.motion = whole;
            break;
          case 17:
          case 18:
          case 19:
            group = kPlane;
            m.plane = whole;
            break;
          case 90:
          case 91:
            if (mantissa == 0) {
              group = kDistance;
              m.absolute = whole == 90;
            } else {
              group = kArcDistance;
              if (mantissa != 10 || whole == 90) return false;
              mantissa = 0;
            }
            break;
          case 93:
          case 94:
            group = kFeedMode;
            m.inverseTime = whole == 93;
            break;
          case 20:
          case 21:
            group = kUnits;
            m.inches = whole == 20;
            break;
          case 40:
            group = kCutter;
            break;
          case 43:
          case 49:
            group = kToolLength;
            if (axisCommand) return false;
            axisCommand = kToolLengthAxes;
            if (whole == 43) {
              if (mantissa != 10) return false;
              mantissa = 0;
            }
            m.toolLength = whole == 43;
            break;
          case 54:
          case 55:
          case 56:
          case 57:
          case 58:
          case 59:
            group = kCoordinates;
            m.coordinates = whole - 54;
            break;
          case 61:
            group = kPath;
            break;
          default:
            return false;  // unsupported
        }
        if (mantissa > 0) return false;
        // A second word of the same group refuses the line, as in G17 G18. G90 with G91.1 passes
        // because they belong to different groups.
        if (groups & (1u << group)) return false;
        groups |= 1u << group;
      } else if (letter == 'M') {
        if (mantissa > 0) return false;
        switch (whole) {
          case 0:
          case 1:
          case 2:
          case 30:
            group = kStop;
            if (whole != 1) m.stop = whole == 0 ? 100 : whole;  // M0 as 100
            break;
          case 3:
          case 4:
          case 5:
            group = kSpindle;
            m.spindle = whole;
            break;
          case 8:
          case 9:
            group = kCoolant;
            m.coolant = whole == 8 ? 1 : 0;
            break;
          default:
            return false;
        }
        if (groups & (1u << group)) return false;
        groups |= 1u << group;
      } else {
        if (!std::strchr("FIJKLNPRSTXYZ", letter)) return false;
        const uint32_t bit = 1u << (letter - 'A');
        // A repeated letter refuses the line; the last one does not win.
        if (words & bit) return false;
        if (std::strchr("FNPST", letter) && v < 0) return false;
        words |= bit;
        value[letter - 'A'] = v;
      }
    }
    auto has = [&](char c) { return (words & (1u << (c - 'A'))) != 0; };
    auto val = [&](char c) -> double& { return value[c - 'A']; };
    const uint32_t axisBits = (1u << ('X' - 'A')) | (1u << ('Y' - 'A')) | (1u << ('Z' - 'A'));
    const bool axisWords = (words & axisBits) != 0;
    // Axis words that no command claimed belong to the motion mode in force, so a bare X5 after a
    // G1 line is another G1 move.
    if (axisWords && !axisCommand) axisCommand = kMotionAxes;
    if (has('N') && val('N') > 10000000) return false;

    // Feed.
    double feed = feed_;
    // An inverse-time feed holds for its own line only, so each motion line needs its own F.
    // Otherwise the old feed stays until a new F comes. The line's own unit word already counts:
    // G20 F10 gives 254 mm per minute.
    if (m.inverseTime) {
      if (axisCommand == kMotionAxes && !has('F')) return false;
      feed = has('F') ? val('F') : 0;
    } else if (!modes_.inverseTime) {
      if (has('F')) feed = m.inches ? val('F') * kMmPerInch : val('F');
    } else {
      feed = has('F') ? val('F') : 0;  // from G93 to G94: no feed carried over
      if (has('F') && m.inches) feed *= kMmPerInch;
    }
    const double speed = has('S') ? val('S') : speed_;
    if (has('T') && val('T') > 255) return false;
    if (nonModal == kDwell && !has('P')) return false;
    // Picks the two in-plane axes in the order that fixes the arc's turning sense: X and Y for
    // G17, Z and X for G18, Y and Z for G19.
    int a0 = 0, a1 = 1;
    if (m.plane == 18) a0 = 2, a1 = 0;
    if (m.plane == 19) a0 = 1, a1 = 2;
    double xyz[3];
    bool given[3];
    for (int k = 0; k < 3; ++k) {
      given[k] = has(static_cast<char>('X' + k));
      xyz[k] = val(static_cast<char>('X' + k));
      if (given[k] && m.inches) xyz[k] *= kMmPerInch;
    }
    if (axisCommand == kToolLengthAxes && m.toolLength && (words & axisBits) != (1u << ('Z' - 'A')))
      return false;
    // Uses the coordinate system chosen on this very line, so G55 G0 X0 already moves in G55.
    double coord[3];
    for (int k = 0; k < 3; ++k)
      coord[k] = m.coordinates == modes_.coordinates ? coordSystems_[modes_.coordinates][k]
                                                     : coordSystems_[m.coordinates][k];
    if (nonModal == kMachineCoords && m.motion != 0 && m.motion != 1) return false;
    // Each command strikes out the words it uses. Whatever is left at the end refuses the line, so
    // a stray P or R is not silently ignored.
    uint32_t unused = words;
    double home[3] = {0, 0, 0};
    int setSystem = -1;
    double setValues[3] = {0, 0, 0};
    if (nonModal == kSetData) {
      if (!axisWords || !has('L') || !has('P')) return false;
      const int l = static_cast<int>(val('L'));
      int p = static_cast<int>(std::trunc(val('P')));
      if (p > 6 || (l != 2 && l != 20)) return false;
      unused &= ~((1u << ('L' - 'A')) | (1u << ('P' - 'A')));
      // P1 to P6 name the systems at index 0 to 5, and P0 means the one in force on this line.
      setSystem = p > 0 ? p - 1 : m.coordinates;
      for (int k = 0; k < 3; ++k) {
        setValues[k] = coordSystems_[setSystem][k];
        if (!given[k]) continue;
        if (l == 20) {
          // L20 chooses the offset so that the present position reads as the given value: at
          // machine X 50 with no other offset, X10 stores 40. L2 stores the given value itself.
          setValues[k] = position_[k] - offset92_[k] - xyz[k] - (k == 2 ? toolLength_ : 0);
        } else {
          setValues[k] = xyz[k];
        }
      }
    } else if (nonModal == kSetOffset) {
      if (!axisWords) return false;
      // From here xyz holds the new G92 offsets, not a target. Axes not named keep their old
      // offset.
      for (int k = 0; k < 3; ++k) {
        xyz[k] = given[k] ? position_[k] - coord[k] - xyz[k] - (k == 2 ? toolLength_ : 0)
                          : offset92_[k];
      }
    } else if (axisCommand != kToolLengthAxes && axisWords) {
      // Turns the words into a machine target in millimetres. Axes not named stay put, G53 values
      // are taken as they are, and incremental values add to the position alone, since it already
      // includes the offsets.
      for (int k = 0; k < 3; ++k) {
        if (!given[k]) {
          xyz[k] = position_[k];
        } else if (nonModal != kMachineCoords) {
          if (m.absolute) {
            xyz[k] += coord[k] + offset92_[k] + (k == 2 ? toolLength_ : 0);
          } else {
            xyz[k] += position_[k];
          }
        }
      }
    }
    if (nonModal == kHome28 || nonModal == kHome30) {
      const double* stored = nonModal == kHome28 ? home28_ : home30_;
      // With axis words, only the named axes go to the stored point and xyz is a point to pass on
      // the way. Without them all three axes go, and clearing the axis command drops that first
      // move.
      for (int k = 0; k < 3; ++k) home[k] = (axisWords && !given[k]) ? position_[k] : stored[k];
      if (!axisWords) axisCommand = kNoAxisCommand;
    }
    double offset[3] = {0, 0, 0}, radius = 0;
    // Refuses axis words whenever G80 is in force, even those meant for G92 or G10.
    if (m.motion == 80) {
      if (axisWords) return false;
    } else if (axisCommand == kMotionAxes) {
      if (m.motion == 0) {
        if (!axisWords) axisCommand = kNoAxisCommand;
      } else {
        // Checked even without axis words, so a bare G1 before any feed is set is refused.
        if (feed == 0) return false;
        if (m.motion == 1) {
          if (!axisWords) axisCommand = kNoAxisCommand;
        } else {
          if (!axisWords) return false;
          if (!given[a0] && !given[a1]) return false;
          double x = xyz[a0] - position_[a0], y = xyz[a1] - position_[a1];
          if (has('R')) {
            unused &= ~(1u << ('R' - 'A'));
            if (xyz[0] == position_[0] && xyz[1] == position_[1] && xyz[2] == position_[2])
              return false;
            double r = val('R') * (m.inches ? kMmPerInch : 1);
            // Four times the squared distance from the chord's middle to the centre. A negative
            // value means the end lies more than two radii away and no such circle exists.
            double h = 4.0 * r * r - x * x - y * y;
            if (h < 0) return false;
            h = -std::sqrt(h) / std::hypot(x, y);
            // Two circles fit the ends and the sign of h picks one. From 0,0 to 10,10 with R10, h
            // is -1 for G2 and the centre is 10,0; for G3 it is 0,10. A negative R takes the other
            // centre and thus the longer way round.
            if (m.motion == 3) h = -h;
            if (r < 0) {
              h = -h;
              r = -r;
            }
            offset[a0] = 0.5 * (x - y * h);
            offset[a1] = 0.5 * (y + x * h);
            radius = r;
          } else {
            const char ijk[3] = {'I', 'J', 'K'};
            if (!has(ijk[a0]) && !has(ijk[a1])) return false;
            unused &= ~((1u << ('I' - 'A')) | (1u << ('J' - 'A')) | (1u << ('K' - 'A')));
            for (int k = 0; k < 3; ++k) offset[k] = val(ijk[k]) * (m.inches ? kMmPerInch : 1);
            // Makes x and y the end point as seen from the centre, so its distance can be compared
            // with the start radius.
            x -= offset[a0];
            y -= offset[a1];
            const double targetR = std::hypot(x, y);
            radius = std::hypot(offset[a0], offset[a1]);
            const double deltaR = std::fabs(targetR - radius);
            // A mismatch up to 0.005 mm always passes; above that it must stay within 0.5 mm and a
            // thousandth of the radius. A mismatch of 0.05 passes at radius 100 but not at radius
            // 10.
            if (deltaR > 0.005 && (deltaR > 0.5 || deltaR > 0.001 * radius)) return false;
          }
        }
      }
    }
    if (nonModal == kDwell) unused &= ~(1u << ('P' - 'A'));
    unused &=
        ~((1u << ('N' - 'A')) | (1u << ('F' - 'A')) | (1u << ('S' - 'A')) | (1u << ('T' - 'A')));
    if (axisCommand) unused &= ~axisBits;
    if (unused) return false;

    // Carried out in the firmware's order: what it waits on first, then the
    // modes, the moves and a program stop.
    LineSyncs syncs;
    // The before values must be taken now, as the modes are overwritten below.
    syncs.motionBefore = modes_.motion;
    syncs.motionAfter = m.motion;
    syncs.spindleBefore = modes_.spindle;
    syncs.spindleAfter = m.spindle;
    syncs.coolantBefore = modes_.coolant;
    syncs.coolantAfter = m.coolant;
    syncs.speedChanged = speed != speed_;
    syncs.moves = axisWords && axisCommand == kMotionAxes;
    syncs.storesData = nonModal == kSetData || nonModal == kSetHome28 || nonModal == kSetHome30;
    syncs.stops = m.stop != 0;
    if (nonModal == kDwell) syncs.dwell = val('P');
    // Nothing refuses the line from here on.
    syncBeforeMoves(*this, syncs);
    modes_.inverseTime = m.inverseTime;
    feed_ = feed;
    speed_ = speed;
    modes_.spindle = m.spindle;
    modes_.coolant = m.coolant;
    modes_.plane = m.plane;
    modes_.inches = m.inches;
    if (axisCommand == kToolLengthAxes) {
      modes_.toolLength = m.toolLength;
      toolLength_ = m.toolLength ? xyz[2] : 0;
    }
    modes_.coordinates = m.coordinates;
    modes_.absolute = m.absolute;
    switch (nonModal) {
      case kSetData:
        for (int k = 0; k < 3; ++k) coordSystems_[setSystem][k] = setValues[k];
        break;
      case kHome28:
      case kHome30:
        // Both moves are rapids, and position_ ends at the home point. The motion step below is
        // skipped because the axis words were claimed here or the command cleared.
        if (axisCommand) line(xyz, true, feed_);
        line(home, true, feed_);
        std::copy(home, home + 3, position_);
        break;
      case kSetHome28:
      case kSetHome30:
        // Stores the machine position before any move on the same line.
        std::copy(position_, position_ + 3, nonModal == kSetHome28 ? home28_ : home30_);
        break;
      case kSetOffset:
        std::copy(xyz, xyz + 3, offset92_);
        break;
      case kClearOffset:
        offset92_[0] = offset92_[1] = offset92_[2] = 0;
        break;
      default:
        break;
    }
    modes_.motion = m.motion;
    if (m.motion != 80 && axisCommand == kMotionAxes) {
      if (m.motion == 0 || m.motion == 1) {
        line(xyz, m.motion == 0, feed_);
      } else {
        double start[3];
        std::copy(position_, position_ + 3, start);
        double feedArc = feed_;
        // The offsets are passed in the plane's own axis order, not as X and Y.
        const double inPlane[2] = {offset[a0], offset[a1]};
        FirmwareArc arc(start, xyz, inPlane, radius, m.motion == 2,
                        planner_.settings().arcTolerance, m.plane);
        if (m.inverseTime) feedArc *= arc.segments();
        MoveKind k = kind(false);
        k.inverseTime = m.inverseTime && arc.segments() == 1;
        double point[3];
        while (arc.next(point)) plan(point, feedArc, k);
      }
      // The programmed target becomes the new position, so rounding in the arc's points does not
      // build up over lines.
      std::copy(xyz, xyz + 3, position_);
    }
    syncAfterMoves(*this, syncs);
    if (m.stop) {
      // M0 keeps all modes. M2 and M30 leave units, feed, speed, tool length and stored offsets as
      // they are.
      if (m.stop != 100) {  // M2, M30: the program's modes back to their defaults
        modes_.motion = 1;
        modes_.plane = 17;
        modes_.absolute = true;
        modes_.inverseTime = false;
        modes_.coordinates = 0;
        modes_.spindle = 5;
        modes_.coolant = 0;
      }
    }
    modes_.stop = 0;
    return true;
  }

  MotionPlanner planner_;
  // Null when no record is wanted.
  std::vector<PlannerCall>* record_;
  std::string line_;
  Modes modes_;
  // In machine coordinates and millimetres, whatever units or offsets the job uses.
  double position_[3] = {0, 0, 0};
  double coordSystems_[6][3] = {};
  double offset92_[3] = {0, 0, 0};
  double home28_[3] = {0, 0, 0}, home30_[3] = {0, 0, 0};
  double toolLength_ = 0;
  double feed_ = 0, speed_ = 0;
  int rejected_ = 0;
};

}  // namespace

bool readJobText(const std::string& path, std::string& text) {
  // Binary mode keeps CR bytes, which count as line ends. If the file does not open, text is left
  // unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

FirmwareJobTime firmwareTimeText(const std::string& text, const MachineSettings& settings,
                                 std::vector<PlannerCall>* record) {
  FirmwareJobTime out;
  out.opened = true;
  Firmware fw(settings, record);
  std::string raw;
  // Lines end at CR or LF alike, as the firmware sees them.
  size_t start = 0;
  // Runs one step past the last byte so that a final line without a line end is taken too.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      // Skips only the empty rest after a final line end. Empty lines in between are counted, so a
      // CR LF pair adds one to the line count.
      if (i > start || i < text.size()) {
        raw.assign(text, start, i - start);
        fw.takeRawLine(raw);
        ++out.lines;
      }
      start = i + 1;
    }
  }
  out.time = fw.finish();
  out.rejected = fw.rejected();
  return out;
}

FirmwareJobTime firmwareTimeJob(const std::string& path, const MachineSettings& settings) {
  std::string text;
  // A file that does not open gives a default result; an empty one still has opened set.
  if (!readJobText(path, text)) return FirmwareJobTime();
  return firmwareTimeText(text, settings);
}
