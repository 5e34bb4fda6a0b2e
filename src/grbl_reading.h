// The standard reading of a job: lines of G-code as laser firmware carries
// them out. Owns the modal state (motion, plane, units, distance mode, work
// offsets, laser, feed and power), reads and checks each line's words as one
// block, commits what it decides in one place and hands its moves, arcs cut
// into the firmware's chords, to the drawing and to the timing.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "grbl_power.h"
#include "grbl_words.h"
#include "motion_planner.h"
#include "preview_renderer.h"
#include "reading.h"

// The modal state of the machine, as it stands between lines.
struct GrblModal {
  int8_t motion = 0;         // 0, 1, 2, 3, or 80 for none
  int8_t plane = 17;         // 17 XY, 18 ZX, 19 YZ
  bool absolute = true;      // G90 (else G91)
  bool inches = false;       // G20 (else G21)
  bool inverseTime = false;  // G93 (else G94)
  int8_t coordSystem = 0;    // 0 for G54 .. 5 for G59
  int8_t spindle = 5;        // 3, 4, or 5 for off
  int8_t coolant = 9;        // 7 mist, 8 flood, 9 off
};

// Takes machine settings given as `$n=v` items ("$110=5000,$120=500") or as a
// JSON object of them ({"$110":5000}, the `$` optional). The first bad item
// and why, else "".
std::string applyMachineText(std::string_view text, MachineSettings& settings);

class GrblReading final : public Reading {
 public:
  // The next lines are read as a new job.
  explicit GrblReading(const ReadingSetup& setup = ReadingSetup());

  // Shares of full power 0 to 1000 for the burns, and the drawn bounds
  // empty on every side (the native reading starts the largest X and Y at
  // 0), so that a job that burns only at negative coordinates is not
  // stretched to the origin.
  void begin(PreviewRenderer& r) override;
  bool readsTwice() const override { return true; }
  bool flipsY() const override { return true; }
  const MachineSettings* firmwareMachine() override;
  bool numbersEveryLine() const override { return true; }
  // The machine's settings (the arc tolerance), and under the firmware
  // timing a maxPower above 0 as the full-power S whatever `$30` lines say.
  void timeWith(Timing& timing) override;

  // Reads, checks and carries out one line. A line the firmware would refuse
  // is passed over and counted, and reported on standard error with its line
  // number while no more than 20 have been. In a first pass the line is read
  // without output and the job's traits are gathered.
  void takeLine(PreviewRenderer& r, std::string_view line, LineWords& words,
                int32_t fileLine) override;
  // A header's "machine" settings: they apply to the moves after it.
  // Reported on standard error when bad.
  void takeMachineHeader(std::string_view text) override;

  Bounds drawnBounds(const PreviewRenderer& f) const override;
  // How burns are weighed, from the first pass's traits.
  void takeFirstPass(const Reading& first) override;
  std::string nothingDrawnReason() const override;
  // Why the drawing pass drew nothing where the first pass found burns: its
  // burns are too faint a share of the full power to leave a mark; nullptr
  // when it met no such burn.
  const char* faintBurnsReason() const override;
  // The bounds of a job that burned nothing put back as the native reading
  // leaves them, the planner's last notices and the lines that count the
  // warnings not shown.
  void finish(PreviewRenderer& r) override;
  ReadingFigures figures() const override;

  // How burns are weighed; before the first line.
  void setPower(const GrblPower& power) { power_ = power; }
  const GrblJobTraits& traits() const { return traits_; }
  int32_t warnings() const { return warnings_; }

 private:
  struct Block;
  // Reads the words of a line into a block and checks them; the reason when
  // the firmware would refuse the line, else nullptr.
  const char* decide(Block& b);
  const char* takeCommand(Block& b, char letter, double v);
  const char* takeValue(Block& b, char letter, double v);
  // The checks of a whole block, in the order of execution.
  const char* check(Block& b);
  const char* checkArc(Block& b, double unit, uint32_t& unused);
  bool takeCommon(PreviewRenderer* r);
  // Commits a checked block to the state and puts out its moves.
  void act(PreviewRenderer* r, const Block& b);
  void readLine(PreviewRenderer* r, std::string_view text);
  void readAnyLine(PreviewRenderer* r, std::string_view text);
  void takeSetting(std::string_view text);
  void warn(const char* problem, std::string_view text);
  // The machine option's settings, read once: said when bad, in the
  // drawing pass.
  const MachineSettings& machineOption();
  // The firmware timing's notices of moves beyond its precision, each a
  // warning that names its line.
  void reportNotices();
  // The firmware timing's settings, which `$n=v` lines change; null under
  // any other timing.
  MachineSettings* planning() { return timing().machine(); }
  void syncs(PreviewRenderer* r, const LineSyncs& syncs, bool before);
  void resetProgram();
  void line(PreviewRenderer* r, int8_t motion, const double target[3]);
  void arc(PreviewRenderer* r, const Block& b);
  // feed in mm/min for the drawing and the estimate; planFeed as the
  // planner takes it (moves per minute when inverse).
  void move(PreviewRenderer* r, int motion, const double target[3], double feed, double planFeed,
            bool inverse);
  bool burning(int8_t motion) const;
  double burnPower() const;

  GrblModal modal_;
  double position_[3] = {0, 0, 0};  // machine position, mm
  double coordSystems_[6][3] = {};  // G54..G59 origins
  double offsetG92_[3] = {0, 0, 0};
  double home28_[3] = {0, 0, 0}, home30_[3] = {0, 0, 0};
  double feed_ = 0.0;   // mm/min (a count per minute under G93); 0 undefined
  double speed_ = 0.0;  // S
  double fanPower_ = 0.0;
  double arcTolerance_ = 0.002;  // mm, $12
  double maxPower_ = 0.0;        // the full-power S, when above 0, whatever $30 says
  std::string machineText_;      // the machine option
  MachineSettings machine_;      // as read from it
  bool machineRead_ = false;
  GrblPower power_;
  GrblJobTraits traits_;
  bool scanning_ = false;
  bool faintBurns_ = false;        // a burn whose power came to 0 against the full power
  int32_t lineNumber_ = 0;         // lines of the file so far, empty ones included
  int32_t warnings_ = 0;           // lines passed over
  int32_t precisionWarnings_ = 0;  // moves beyond the firmware's precision
  GrblCommonLine common_;
  GrblLine words_;
  std::string named_;      // a problem that names a word, until its warning is written
  std::string_view text_;  // the line decide() reads
};

std::unique_ptr<Reading> makeGrblReading(const ReadingSetup& setup);
