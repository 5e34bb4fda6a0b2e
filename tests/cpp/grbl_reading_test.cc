// The standard reading of G-code: cutting lines into words, the modal state,
// the lines the firmware refuses, the laser and its power, arcs, timing, and
// the picture turned right side up.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gcode_tokenizer.h"
#include "grbl_reading.h"
#include "grbl_words.h"
#include "line_intake.h"
#include "preview_renderer.h"
#include "render_run.h"
#include "run_support.h"
#include "test_support.h"
#include "time_estimator.h"

namespace {

using test_support::CapturedRun;
using test_support::darkPixels;
using test_support::level;
using test_support::makePicture;
using test_support::Png;
using test_support::quietRun;
using test_support::runCaptured;
using test_support::ScratchDir;
using test_support::writeFile;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::string wordsOf(const GrblLine& line) {
  std::string s;
  for (const GrblWord& w : line.words) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%c%g", s.empty() ? "" : " ", w.letter, w.value);
    s += buf;
  }
  return s;
}

TEST(GrblWords, CutsLinesAsTheFirmwareDoes) {
  struct Case {
    const char* text;
    GrblLineKind kind;
    const char* words;
  };
  const Case cases[] = {
      // Comments hide their letters: none of these G, S or X words count.
      {"G1 X5 (to G0 S0 X99 next) Y2 ; Laser G0 S0 X7", GrblLineKind::Words, "G1 X5 Y2"},
      {"(only a comment: Absolute positioning)", GrblLineKind::Empty, ""},
      {"; G90 S1000 X1", GrblLineKind::Empty, ""},
      {"(unclosed comment X5", GrblLineKind::Empty, ""},
      // Blanks anywhere, lower case, signs and points.
      {"g 1 x 1 0 . 5 y-.5 s+3", GrblLineKind::Words, "G1 X10.5 Y-0.5 S3"},
      {"G1X59.500Y55.500S100F6000", GrblLineKind::Words, "G1 X59.5 Y55.5 S100 F6000"},
      {"\tX0.000001 Y123456789012345678901234", GrblLineKind::Words, "X1e-06 Y1.23457e+23"},
      // A byte-order mark at the start is passed over.
      {"\xEF\xBB\xBFG0 X5", GrblLineKind::Words, "G0 X5"},
      {"%", GrblLineKind::Skipped, ""},
      {"/G1 X5", GrblLineKind::Skipped, ""},
      {"  / G1 X5", GrblLineKind::Skipped, ""},
      {"$H", GrblLineKind::Setting, ""},
      {"", GrblLineKind::Empty, ""},
      {"G1 X", GrblLineKind::Malformed, ""},
      {"G1 X.", GrblLineKind::Malformed, ""},
      {"G1 #1=5", GrblLineKind::Malformed, ""},
      {"G1 X5 \xC3\xA9", GrblLineKind::Malformed, ""},
  };
  GrblLine line;
  for (const Case& c : cases) {
    cutGrblLine(c.text, line);
    EXPECT_EQ(line.kind, c.kind) << c.text;
    if (c.kind == GrblLineKind::Words) {
      EXPECT_EQ(wordsOf(line), c.words) << c.text;
    }
  }
  cutGrblLine("$30 = 255", line);
  EXPECT_EQ(line.kind, GrblLineKind::Setting);
  EXPECT_EQ(line.settingNumber, 30);
  EXPECT_EQ(line.settingValue, 255);
  cutGrblLine("$J=G91 X10 F100", line);
  EXPECT_EQ(line.settingNumber, -1);
}

// The line as the firmware's reader sees it, made the plain way: comments and
// blanks taken out of a copy, letters folded, then cut into words with every
// number read by strtod.
GrblLine referenceCut(std::string text) {
  GrblLine line;
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::string clean;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '(') {
      const size_t close = text.find(')', i + 1);
      if (close == std::string::npos) break;
      i = close;
    } else if (c == ';') {
      break;
    } else if (c > ' ') {
      clean += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    }
  }
  if (clean.empty()) return line;
  if (clean[0] == '%' || clean[0] == '/') {
    line.kind = GrblLineKind::Skipped;
  } else if (clean[0] == '$') {
    line.kind = GrblLineKind::Setting;
  } else {
    line.kind = GrblLineKind::Words;
    for (size_t i = 0; i < clean.size();) {
      const char letter = clean[i++];
      if (letter < 'A' || letter > 'Z') {
        line.kind = GrblLineKind::Malformed;
        break;
      }
      const size_t start = i;
      if (i < clean.size() && (clean[i] == '-' || clean[i] == '+')) ++i;
      size_t digits = 0;
      while (i < clean.size() && std::isdigit(static_cast<unsigned char>(clean[i]))) ++i, ++digits;
      if (i < clean.size() && clean[i] == '.') {
        ++i;
        while (i < clean.size() && std::isdigit(static_cast<unsigned char>(clean[i])))
          ++i, ++digits;
      }
      if (digits == 0) {
        line.kind = GrblLineKind::Malformed;
        break;
      }
      line.words.push_back(GrblWord{letter,
                                    std::strtod(clean.substr(start, i - start).c_str(), nullptr)});
    }
  }
  return line;
}

TEST(GrblWords, GeneratedLinesGiveTheWordsOfTheCleanedLine) {
  // Word letters of both cases, digits and number bytes, blanks and control
  // bytes, comments, and bytes that are no word letter.
  const std::string alphabet = "GgXxYySsFfMmZzEeIi0123456789.-+    \t\r;(()%/$#=\xC3\xA9";
  test_support::Lcg rnd(811);
  GrblLine line;  // one object for all lines, as the reading uses it
  GrblCommonLine common;
  int commonLines = 0;
  for (int n = 0; n < 300000; ++n) {
    std::string text = n % 97 == 0 ? "\xEF\xBB\xBF" : "";
    // Mostly lines of the usual form with bytes strewn in, some of pure noise.
    if (n % 3 == 0) {
      for (int i = rnd.below(30); i > 0; --i) text += rnd.pick(alphabet);
    } else {
      const char* const commands[] = {"G0", "G1", "g01", "G90", "G91", "M3", "M04", "m5", "G2"};
      for (int w = rnd.below(6); w > 0; --w) {
        if (rnd.below(3) == 0) {
          text += commands[rnd.below(9)];
        } else {
          text += rnd.pick("XYSFZxysfEI");
          if (rnd.below(4) == 0) text += rnd.pick("-+");
          for (int d = rnd.below(4); d > 0; --d) text += rnd.pick("0123456789");
          if (rnd.below(2) == 0) text += '.';
          for (int d = rnd.below(4); d > 0; --d) text += rnd.pick("0123456789");
        }
        if (rnd.below(4) == 0) text += rnd.pick(alphabet);
        if (rnd.below(2) == 0) text += rnd.pick(" (;");
        if (rnd.below(2) == 0) text += rnd.pick(" )");
      }
    }
    cutGrblLine(text, line);
    const GrblLine want = referenceCut(text);
    // The one-walk cut of the usual lines gives the same words, or leaves
    // the line to cutGrblLine.
    if (cutCommonLine(text, common)) {
      ++commonLines;
      ASSERT_EQ(want.kind, GrblLineKind::Words) << "[" << text << "]";
      int motion = -1, distance = -1, spindle = -1;
      uint32_t letters = 0;
      for (const GrblWord& w : want.words) {
        if (w.letter == 'G' && w.value <= 1) {
          motion = static_cast<int>(w.value);
        } else if (w.letter == 'G') {
          distance = static_cast<int>(w.value);
        } else if (w.letter == 'M') {
          spindle = static_cast<int>(w.value);
        } else {
          letters |= 1u << GrblCommonLine::slotOf(w.letter);
          const double v = common[w.letter];
          ASSERT_EQ(std::memcmp(&v, &w.value, sizeof v), 0) << "[" << text << "] " << w.letter;
        }
      }
      ASSERT_EQ(common.motion, motion) << "[" << text << "]";
      ASSERT_EQ(common.distance, distance) << "[" << text << "]";
      ASSERT_EQ(common.spindle, spindle) << "[" << text << "]";
      ASSERT_EQ(common.letters, letters) << "[" << text << "]";
    }
    ASSERT_EQ(line.kind, want.kind) << "[" << text << "]";
    if (want.kind != GrblLineKind::Words) continue;
    ASSERT_EQ(line.words.size(), want.words.size()) << "[" << text << "]";
    for (size_t i = 0; i < want.words.size(); ++i) {
      ASSERT_EQ(line.words[i].letter, want.words[i].letter) << "[" << text << "]";
      // Bit for bit, the sign of a zero included.
      ASSERT_EQ(std::memcmp(&line.words[i].value, &want.words[i].value, sizeof(double)), 0)
          << "[" << text << "] " << line.words[i].value << " " << want.words[i].value;
    }
  }
  EXPECT_GT(commonLines, 30000);  // the one-walk cut took a good share of them
}

// A job read in the standard reading: a first pass over its lines for the
// power, then the reading itself into a renderer with an optional picture of
// 300 x 300 pixels (machine -5 to 25 on both axes at density 10).
ReadingSetup setupOf(double maxPower, bool firstPass) {
  ReadingSetup s;
  s.maxPower = maxPower;
  s.firstPass = firstPass;
  return s;
}

struct ReadJob {
  PreviewRenderer r;
  EstimateTiming timing;
  GrblReading reading;
  explicit ReadJob(const std::vector<std::string>& lines, bool picture = false, double maxPower = 0,
                   double rapidFeed = 10000, bool boundsOnly = false)
      : reading(setupOf(maxPower, false)) {
    r.config.drawPointMode = 2;
    r.config.fastDetectBounds = boundsOnly;
    r.rapidFeed = rapidFeed;
    r.config.powerFactor = 1.0;
    if (picture) makePicture(r, 300, 300);
    GrblReading firstPass(setupOf(maxPower, true));
    PreviewRenderer scratch;
    LineIntake scan(scratch, firstPass);
    for (const std::string& l : lines) scan.takeLine(l);
    reading.takeFirstPass(firstPass);
    reading.timeWith(timing);
    reading.begin(r);
    LineIntake intake(r, reading);
    for (const std::string& l : lines) intake.takeLine(l);
    timing.finish(r);
    reading.finish(r);
  }
  bool burned() const { return r.bounds.left <= r.bounds.right; }
  int warnings() const { return reading.warnings(); }
  // The darkest level of the picture, or of its rows y0 to y1.
  int darkest(int32_t y0 = 0, int32_t y1 = INT32_MAX) const {
    int least = 255;
    for (int32_t y = y0; y < r.imageHeight && y <= y1; ++y)
      for (int32_t x = 0; x < r.imageWidth; ++x) least = std::min(least, level(r, x, y));
    return least;
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "[" + l + "] ";
  return s;
}

TEST(GrblReading, ModalStateMovesTheMachine) {
  struct Case {
    std::vector<std::string> lines;
    double x, y;
  };
  const Case cases[] = {
      // Absolute from the start: no G90 needed.
      {{"G1 X10 F100", "G1 X10"}, 10, 0},
      {{"G91", "G1 X10 F100", "G1 X10"}, 20, 0},
      // Every word of a line counts: these five modes on one line.
      {{"G91 G20", "G17 G21 G90 G94 G54", "G0 X5", "G0 X5"}, 5, 0},
      {{"G20", "G0 X1 Y0.5"}, 25.4, 12.7},
      {{"G20 G91 X1", "G21 X1"}, 26.4, 0},
      // Motion is modal: bare coordinates repeat the last motion.
      {{"G0 X5", "X7 Y1"}, 7, 1},
      {{"G1 F100", "X3", "Y4"}, 3, 4},
      // Work offsets: G92 and G92.1, G10 L2 and L20, G54 to G59; G53 for one line.
      {{"G0 X10", "G92 X0", "G0 X5"}, 15, 0},
      {{"G0 X10", "G92 X0", "G92.1", "G0 X5"}, 5, 0},
      {{"G0 X10", "G92 X0", "G53 G0 X1"}, 1, 0},
      {{"G0 X10", "G92 X0", "G53 G0 X1", "X2"}, 12, 0},
      {{"G0 X10", "G10 L20 P1 X0", "G0 X5"}, 15, 0},
      {{"G10 L2 P2 X3 Y4", "G55", "G0 X1 Y1"}, 4, 5},
      {{"G10 L2 P2 X3", "G55", "G0 X1", "M2", "G0 X1"}, 1, 0},
      // Homing as a rapid, with a point on the way.
      {{"G0 X10 Y10", "G28"}, 0, 0},
      {{"G0 X10 Y10", "G28 X5"}, 0, 10},
      {{"G0 X3 Y4", "G28.1", "G0 X10 Y10", "G28"}, 3, 4},
      // The end of a program: absolute again, G1; units stay.
      {{"G91", "G0 X5", "M2", "X1 F100"}, 1, 0},
      {{"G20", "M30", "G0 X1"}, 25.4, 0},
      // Axes that draw nothing are ignored; N words are allowed.
      {{"N10 G0 X1 A5 E2.5 B1"}, 1, 0},
  };
  for (const Case& c : cases) {
    ReadJob j(c.lines);
    EXPECT_DOUBLE_EQ(j.r.currentX, c.x) << joined(c.lines);
    EXPECT_DOUBLE_EQ(j.r.currentY, c.y) << joined(c.lines);
    EXPECT_EQ(j.warnings(), 0) << joined(c.lines);
  }
}

TEST(GrblReading, LinesTheFirmwareRefusesArePassedOverAndCounted) {
  // Each refused line would move to X9 if it were taken.
  const char* const refused[] = {
      "G1 X9",                // a G1 before any F
      "G1 X9 F0",             // and a feed of 0 does not count as one
      "G0 G1 X9 F100",        // two words of the motion group
      "G90 G91 X9",           // two of the distance group
      "M3 M5 X9",             // two of the spindle group
      "G64 X9",               // unknown G number
      "G38.2 X9 F100",        // probing
      "G1.5 X9 F100",         // a fraction no command takes
      "M100 X9",              // unknown M number
      "M6 T1 X9",             // tool change
      "G0 X9 X8",             // a word twice
      "G0 X9 I2",             // a word no command uses
      "G0 X9 Q1",             // a letter the firmware does not know
      "G0 X9 S-1",            // a negative power
      "G92 G0 X9",            // a move and an axis command
      "G2 X9 F100",           // an arc without I, J or R
      "G2 X9 I1 F100",        // an arc whose end is not on its circle
      "G18 G2 X9 I4.5 F100",  // an arc outside the XY plane
      "G53 G2 X9 I4.5 F100",  // G53 with an arc
      "G80 X9",               // axis words with no motion
      "G4 X9",                // a dwell without P
      "G1 X9 Y",              // a letter without a number
      "G2 X9 R1e30 F100",     // a number with an exponent, read as R1 and E30
      "$12=1e-5",             // likewise in a setting
      // past the firmware's single-precision range, which reads infinity
      "G1 X400000000000000000000000000000000000000 F100",
  };
  for (const char* line : refused) {
    CaptureStderr();
    ReadJob j({"G0 X1", "", line});
    const std::string err = GetCapturedStderr();
    EXPECT_DOUBLE_EQ(j.r.currentX, 1) << line;
    EXPECT_EQ(j.warnings(), 1) << line;
    // One line, naming the line of the file (empty lines count) and the text.
    EXPECT_EQ(test_support::countOf(err, "\n"), 1) << err;
    EXPECT_EQ(err.rfind("Warning: line 3 passed over, ", 0), 0u) << err;
    EXPECT_NE(err.find(line), std::string::npos) << err;
  }
  // An exponent is the reason given, not the radius or silence; a number
  // past the floats is refused on the usual line's quick path, on the full
  // cut and past every double (once read as 0).
  const std::string pastDoubles = "G1 F100 X-1" + std::string(400, '0');
  const std::string beyondFloats = "a number beyond the firmware's single-precision range";
  for (const auto& [line, why] :
       {std::pair<std::string, std::string>{"G2 X9 R1e30 F100", "an R value with an exponent"},
        {"$12=1e-5", "a setting whose value is not a plain number"},
        {"G1 X400000000000000000000000000000000000000 F100", beyondFloats},
        {"G1 F100 X(a comment)-400000000000000000000000000000000000000", beyondFloats},
        {pastDoubles, beyondFloats}}) {
    CaptureStderr();
    ReadJob j({"G0 X1", line});
    EXPECT_NE(GetCapturedStderr().find(why), std::string::npos) << line;
    EXPECT_DOUBLE_EQ(j.r.currentX, 1) << line;
  }
  // The run goes on after a refused line; the mode it would have set is not set.
  ReadJob j({"G91 G64", "G0 X1", "G0 X1"});
  EXPECT_DOUBLE_EQ(j.r.currentX, 1);
  EXPECT_EQ(j.warnings(), 1);
  // M106 and M107 never warn, whatever they are used for; nor do '%', '$' and
  // '/' lines.
  ReadJob quiet({"%", "$32=1", "$$", "$H", "/G0 X50", "M106 S255", "M107", "G0 X1 E3", "M106"});
  EXPECT_EQ(quiet.warnings(), 0);
  EXPECT_DOUBLE_EQ(quiet.r.currentX, 1);
}

// A run that gathers the bounds alone finds them, and draws and times
// nothing, even where a picture exists.
TEST(GrblReading, ABoundsPassNeitherDrawsNorTimes) {
  const std::vector<std::string> job = {"G21",   "G90",   "M3 S1000", "G1 X10 Y10 F600",
                                        "G4 P2", "G1 X20"};
  ReadJob j(job, true, 0, 10000, true);
  EXPECT_TRUE(j.burned());
  EXPECT_EQ(j.r.bounds.right, 20.0);
  EXPECT_EQ(j.darkest(), 255);
  EXPECT_EQ(j.r.totalTime, 0.0);
  ReadJob drawn(job, true);
  EXPECT_LT(drawn.darkest(), 255);
  EXPECT_GT(drawn.r.totalTime, 2.0);
}

TEST(GrblReading, TheLaserBurnsOnlyWhereTheFirmwareFiresIt) {
  struct Case {
    std::vector<std::string> lines;
    bool burns;
    Bounds bounds;  // when it burns
  };
  const Case cases[] = {
      // A comment with G, S and X letters changes nothing.
      {{"M3 S1000", "G1 X10 F600 (G0 S0 X99 next)", "; G0 S0"}, true, {0, 0, 10, 0}},
      // Coordinates and M3 on one line: the move burns.
      {{"G1 F600", "X5 Y0.1 M03 S1000"}, true, {0, 0, 5, 0.1}},
      {{"M3 S1000", "G0 X10 Y5"}, false, {}},
      {{"M3 S1000", "G1 X5 F100", "M5", "G1 X10"}, true, {0, 0, 5, 0}},
      {{"M5 S1000", "G1 X10 F100"}, false, {}},
      // S alone on a line, also right after an M line.
      {{"M3 S0", "G1 X5 F100", "S800", "G1 X10"}, true, {5, 0, 10, 0}},
      {{"M4", "S300", "G1 X4 Y2 F100"}, true, {0, 0, 4, 2}},
      {{"M3 S500", "G1 X5 F100", "S0", "G1 X10"}, true, {0, 0, 5, 0}},
      // A Z move alone draws nothing and widens nothing.
      {{"M3 S500", "G1 Z5 F100"}, false, {}},
      // After the end of a program the laser is off.
      {{"M3 S500", "M2", "G1 X5 F100"}, false, {}},
      // A fan-output laser, unless the job extrudes.
      {{"M106 S128", "G1 X10 F100", "M107", "G1 X20"}, true, {0, 0, 10, 0}},
      {{"M106", "G1 X10 F100"}, true, {0, 0, 10, 0}},
      {{"M106 P0 S0", "G1 X10 F100"}, false, {}},
      {{"M106 S128", "G1 X10 E1 F100"}, false, {}},
      // M106 is no laser in a job that sends M3/M4.
      {{"M3 S1000", "M5", "M106 S255", "G1 X10 F100"}, false, {}},
      // Burns at negative coordinates only: the bounds do not reach to 0.
      {{"G0 X-20 Y-9", "M3 S100", "G1 X-4 Y-3 F100", "M5", "G0 X0 Y0"}, true, {-20, -9, -4, -3}},
  };
  for (const Case& c : cases) {
    ReadJob j(c.lines, true);
    EXPECT_EQ(j.burned(), c.burns) << joined(c.lines);
    if (!c.burns) {
      // Bounds of nothing, as the native reading gives them.
      EXPECT_EQ(j.r.bounds.left, Bounds().left) << joined(c.lines);
      EXPECT_EQ(j.r.bounds.top, Bounds().top) << joined(c.lines);
      EXPECT_EQ(j.r.bounds.right, Bounds().right) << joined(c.lines);
      EXPECT_EQ(j.r.bounds.bottom, Bounds().bottom) << joined(c.lines);
    }
    EXPECT_EQ(darkPixels(j.r) > 0, c.burns) << joined(c.lines);
    if (!c.burns || !j.burned()) continue;
    EXPECT_DOUBLE_EQ(j.r.bounds.left, c.bounds.left) << joined(c.lines);
    EXPECT_DOUBLE_EQ(j.r.bounds.top, c.bounds.top) << joined(c.lines);
    EXPECT_DOUBLE_EQ(j.r.bounds.right, c.bounds.right) << joined(c.lines);
    EXPECT_DOUBLE_EQ(j.r.bounds.bottom, c.bounds.bottom) << joined(c.lines);
  }
}

TEST(GrblReading, GreyIsTheShareOfFullPower) {
  struct Case {
    std::vector<std::string> lines;
    double maxPower;
    double gray;  // of the darkest burn
  };
  const Case cases[] = {
      // Full power is the largest burning S of the job...
      {{"M3 S255", "G1 X10 F600"}, 0, 0},
      {{"M3 S100", "G1 X10 F600", "G1 Y5 S50"}, 0, 0},
      // ... not counting S words of moves that do not burn,
      {{"M3 S1000", "G0 X5", "S100", "G1 X10 F600"}, 0, 0},
      // ... else the job's $30, else the maxPower option, which wins.
      {{"$30=1000", "M3 S500", "G1 X10 F600"}, 0, 127.5},
      {{"$30=1000", "M3 S500", "G1 X10 F600"}, 2000, 191.25},
      {{"M3 S255", "G1 X10 F600"}, 1000, 189.975},
      // Above full power is full power.
      {{"$30=100", "M3 S500", "G1 X10 F600"}, 0, 0},
      // A laser that never gets an S above 0 knows only on and off.
      {{"M3", "G1 X10 F600"}, 0, 0},
      {{"M3 S0", "G1 X10 F600"}, 0, 0},
      {{"M3", "G1 X10 F600"}, 500, 0},
      // Fan-output power: the largest M106 value of a burning move.
      {{"M106 S200", "G1 X10 F600", "M106 S100", "G1 Y5"}, 0, 0},
  };
  for (const Case& c : cases) {
    ReadJob j(c.lines, true, c.maxPower);
    ASSERT_GT(darkPixels(j.r), 0) << joined(c.lines);
    EXPECT_NEAR(j.darkest(), c.gray, 1.0) << joined(c.lines);
  }
  // Two powers of one job: S50 of a full S100 is half as dark.
  ReadJob two({"M3 S100", "G1 X10 F600", "G0 Y10", "G1 X0 S50"}, true);
  EXPECT_EQ(two.darkest(40, 60), 0);
  EXPECT_NEAR(two.darkest(140, 160), 127.5, 1.0);
}

TEST(GrblReading, ArcsAreCutIntoChordsAsTheFirmwareCutsThem) {
  const double r = 10;
  // A full circle by I and J: start and end are one point.
  ReadJob circle({"G0 X10 Y0", "M3 S1000", "G2 X10 Y0 I-10 J0 F600"}, true);
  // The chords' corners lie on the circle, the extremes within a chord's
  // sagitta of the tolerance.
  EXPECT_NEAR(circle.r.bounds.right, r, 1e-9);
  EXPECT_NEAR(circle.r.bounds.left, -r, 0.003);
  EXPECT_NEAR(circle.r.bounds.top, -r, 0.003);
  EXPECT_NEAR(circle.r.bounds.bottom, r, 0.003);
  EXPECT_EQ(circle.warnings(), 0);
  // 157 chords of about 0.4 mm: one run at 10 mm/s with no corner (every
  // vertex turns by 2.3 degrees); the first chord leads to the run's first
  // point and is not timed.
  const int chords = int(std::floor(0.5 * 2 * M_PI * r / std::sqrt(0.002 * (2 * r - 0.002))));
  EXPECT_EQ(chords, 157);
  const double chord = 2 * r * std::sin(M_PI / chords);
  EXPECT_NEAR(circle.r.totalTime, (chords - 1) * chord / 10 + 10 / 280.0, 1e-4);
  // The tolerance $12 = 0.5 cuts 10 chords that meet at 144 degrees: each is
  // a run of its own, from rest to rest. The firmware turns the radius by a
  // short series of the angle's sine and cosine, which at 36 degrees falls
  // inside the circle: the chords come out shorter than 2 r sin(pi / 10).
  ReadJob coarse({"$12=0.5", "G0 X10 Y0", "M3 S1000", "G2 X10 Y0 I-10 J0 F600"});
  const double coarseChord = 2 * r * std::sin(M_PI / 10);
  EXPECT_LT(coarse.r.totalTime, 9 * (coarseChord / 10 + 10 / 280.0));
  EXPECT_NEAR(coarse.r.totalTime, 9 * (coarseChord / 10 + 10 / 280.0), 0.2);

  struct Case {
    std::vector<std::string> lines;
    Bounds bounds;
    double x, y;  // the end
  };
  const Case cases[] = {
      // A counter-clockwise quarter by I and J.
      {{"G0 X10 Y0", "M3 S1000", "G3 X0 Y10 I-10 J0 F600"}, {0, 0, 10, 10}, 0, 10},
      // By R: the short way for R > 0, the long way for R < 0.
      {{"M3 S1000", "G2 X10 Y0 R10 F600"}, {0, 0, 10, 10 - 5 * std::sqrt(3.0)}, 10, 0},
      {{"M3 S1000", "G2 X10 Y0 R-10 F600"}, {-5, 0, 15, 10 + 5 * std::sqrt(3.0)}, 10, 0},
      // A half circle clockwise from the left end goes over the top (+Y).
      {{"M3 S1000", "G2 X10 Y0 R5 F600"}, {0, 0, 10, 5}, 10, 0},
      // In inches, with the arc modal on the next line.
      {{"G20 M3 S1000", "G3 X0.5 Y0.5 I0 J0.5 F10", "X0 Y0 I-0.5 J0"},
       {-12.7, 0, 12.7, 25.4},
       0,
       0},
  };
  for (const Case& c : cases) {
    ReadJob j(c.lines);
    EXPECT_EQ(j.warnings(), 0) << joined(c.lines);
    EXPECT_NEAR(j.r.currentX, c.x, 1e-9) << joined(c.lines);
    EXPECT_NEAR(j.r.currentY, c.y, 1e-9) << joined(c.lines);
    EXPECT_NEAR(j.r.bounds.left, c.bounds.left, 0.003) << joined(c.lines);
    EXPECT_NEAR(j.r.bounds.top, c.bounds.top, 0.003) << joined(c.lines);
    EXPECT_NEAR(j.r.bounds.right, c.bounds.right, 0.003) << joined(c.lines);
    EXPECT_NEAR(j.r.bounds.bottom, c.bounds.bottom, 0.003) << joined(c.lines);
  }
}

TEST(GrblReading, MovesAreTimedInMillimetresPerMinute) {
  struct Case {
    std::vector<std::string> lines;
    double seconds;
  };
  // 100 mm from rest to rest: L / V + V / a, or 2 sqrt(L / a) when V is not reached.
  auto run = [](double L, double feed) {
    const double V = feed / 60, a = 280;
    return L > V * V / a ? L / V + V / a : 2 * std::sqrt(L / a);
  };
  const Case cases[] = {
      // Rapids at the rapid feed; the move to a run's first point is not timed.
      {{"G0 X100", "G0 X200"}, run(100, 10000)},
      {{"G1 X100 F600", "G1 X200"}, run(100, 600)},
      // Inches: lengths and feeds times 25.4.
      {{"G20 G1 X1 F10", "X2"}, run(25.4, 254)},
      // A dwell adds its P seconds.
      {{"G1 X100 F600", "G1 X200", "G4 P2.5"}, run(100, 600) + 2.5},
      // Inverse time: F moves per minute, so 100 mm at F6 is 600 mm/min.
      {{"G93 G1 X100 F6", "G1 X200 F6"}, run(100, 600)},
      // Z counts in a move's length.
      {{"G1 X100 F600", "G1 X200 Z100"}, run(std::sqrt(20000.0), 600)},
      // A refused line adds nothing.
      {{"G1 X100 F600", "G1 X200", "G4"}, run(100, 600)},
  };
  for (const Case& c : cases) {
    ReadJob j(c.lines);
    EXPECT_NEAR(j.r.totalTime, c.seconds, 1e-4) << joined(c.lines);
  }
  ReadJob slow({"G0 X100", "G0 X200"}, false, 0, 6000);
  EXPECT_NEAR(slow.r.totalTime, run(100, 6000), 1e-9);
}

TEST(GrblReading, PowerDecisionFromTheFirstPass) {
  struct Case {
    GrblJobTraits traits;
    double maxPower;
    GrblPower power;
  };
  GrblJobTraits spindle;
  spindle.turnsLaserOn = true;
  spindle.largestS = 300;
  spindle.largestBurnS = 255;
  GrblJobTraits with30 = spindle;
  with30.setting30 = 1000;
  GrblJobTraits onOff = spindle;
  onOff.largestS = 0;
  onOff.largestBurnS = 0;
  GrblJobTraits fan;
  fan.usesFan = true;
  fan.largestFanBurn = 200;
  fan.largestBurnS = 900;
  GrblJobTraits print = fan;
  print.extrudes = true;
  GrblJobTraits both = fan;
  both.turnsLaserOn = true;
  both.largestS = 900;
  const Case cases[] = {
      {spindle, 0, {255, false, false}},
      {spindle, 1000, {1000, false, false}},
      {with30, 0, {1000, false, false}},
      {with30, 500, {500, false, false}},
      {onOff, 0, {1000, false, true}},
      {fan, 0, {200, true, false}},
      {print, 0, {900, false, false}},
      {both, 0, {900, false, false}},
      {GrblJobTraits{}, 0, {1000, false, false}},
  };
  for (const Case& c : cases) {
    const GrblPower p = decideGrblPower(c.traits, c.maxPower);
    EXPECT_EQ(p.fullPower, c.power.fullPower);
    EXPECT_EQ(p.fanLaser, c.power.fanLaser);
    EXPECT_EQ(p.onOff, c.power.onOff);
  }
}

// The whole run: options in, picture and result out.
Png decode(const std::string& path) {
  Png png;
  test_support::decodePng(path, png);
  return png;
}

TEST(GrblRun, PictureRightSideUpAndWarningsCounted) {
  ScratchDir dir;
  RenderOptions o;
  o.input = dir.file("job.nc");
  o.output = dir.file("out.png");
  // A burn along Y = 0.55 near the bottom of the bed, one refused line.
  writeFile(o.input, "\xEF\xBB\xBFG21 G90 ; mm\nG0 Y0.55\nM3 S255\nG1 X8 F600\nG1 X8 Y9 M7 M9\n");
  o.header = R"({"renderSize":{"x":0,"y":0,"w":10,"h":10}})";
  o.clipImage = false;
  o.dialect = "grbl";

  CapturedRun run = runCaptured(o);
  RenderResult res = run.result;
  const std::string err = run.err;
  ASSERT_EQ(res.outcome, RenderOutcome::Success);
  EXPECT_TRUE(res.standardReading);
  EXPECT_EQ(res.warnings, 1);
  EXPECT_NE(err.find("Warning: line 5 passed over, two commands of one modal group"),
            std::string::npos)
      << err;
  EXPECT_DOUBLE_EQ(res.bounds.top, 0.55);
  EXPECT_DOUBLE_EQ(res.bounds.bottom, 0.55);
  // 200 x 200 pixels for machine -5 to 15: Y = 0.55 is about 55 rows from the
  // top of the picture as drawn, and from its bottom when right side up.
  Png flipped = decode(o.output);
  ASSERT_EQ(flipped.height, 200u);
  auto darkRows = [](const Png& png) {
    std::vector<unsigned> rows;
    for (unsigned y = 0; y < png.height; ++y)
      for (unsigned x = 0; x < png.width; ++x)
        if (png.levelAt(x, y) != 255) {
          rows.push_back(y);
          break;
        }
    return rows;
  };
  const std::vector<unsigned> up = darkRows(flipped);
  ASSERT_FALSE(up.empty());
  EXPECT_GE(up.front(), 200u - 60);
  EXPECT_LE(up.back(), 200u - 50);

  o.flipY = false;
  res = quietRun(o);
  Png asDrawn = decode(o.output);
  const std::vector<unsigned> down = darkRows(asDrawn);
  ASSERT_FALSE(down.empty());
  EXPECT_GE(down.front(), 50u);
  EXPECT_LE(down.back(), 60u);
  for (unsigned y = 0; y < 200; ++y)
    for (unsigned x = 0; x < 200; ++x)
      ASSERT_EQ(asDrawn.levelAt(x, y), flipped.levelAt(x, 199 - y)) << x << "," << y;

  // The native reading of the same job is untouched by the new options' defaults.
  o.dialect = "native";
  o.flipY.reset();
  res = quietRun(o);
  EXPECT_FALSE(res.standardReading);
  EXPECT_EQ(res.warnings, 0);
}

TEST(GrblRun, WarningLinesAreCappedWhileTheCountStaysExact) {
  ScratchDir dir;
  RenderOptions o;
  o.input = dir.file("job.nc");
  o.output = dir.file("out.png");
  o.dialect = "grbl";
  o.fastDetectBounds = true;
  struct Case {
    int refused;
    int lines;  // written on standard error
  };
  for (const Case c : {Case{20, 20}, Case{21, 21}, Case{1349, 21}}) {
    std::string job = "M3 S100\n";
    for (int i = 0; i < c.refused; ++i) job += "G1 X" + std::to_string(i) + " Q1\n";
    writeFile(o.input, job + "G1 X5 F100\n");
    const CapturedRun run = runCaptured(o);
    const RenderResult& res = run.result;
    const std::string& err = run.err;
    EXPECT_EQ(res.warnings, c.refused);
    EXPECT_EQ(test_support::countOf(err, "\n"), c.lines) << err;
    // The first ones are shown as they are met, the last shown is the 20th.
    EXPECT_EQ(err.rfind("Warning: line 2 passed over, ", 0), 0u) << err;
    EXPECT_NE(err.find("Warning: line 21 passed over, "), std::string::npos);
    EXPECT_EQ(err.find("Warning: line 22 passed over, "), std::string::npos);
    if (c.refused > 20) {
      EXPECT_NE(err.find("Warning: " + std::to_string(c.refused - 20) +
                         " more lines passed over, not shown (" + std::to_string(c.refused) +
                         " in all)\n"),
                std::string::npos)
          << err;
    }
    EXPECT_DOUBLE_EQ(res.bounds.right, 5);  // the run went on to the end
  }
}

}  // namespace
