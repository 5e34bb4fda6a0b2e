// The seam between the line intake and a reading of a job: what a reading
// does with a motion line, what its first pass finds for the drawing pass,
// its defaults, and what it adds at the end of the run and to the result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gcode_tokenizer.h"
#include "preview_renderer.h"
#include "timing.h"

// The options a reading is made with.
struct ReadingSetup {
  // A first pass: the reading gathers what the drawing pass needs, times
  // nothing and prints nothing.
  bool firstPass = false;
  bool autoAbs = true;       // absolute X and Y values lose their sign (native)
  double maxPower = 0.0;     // the S that burns black, when above 0 (standard)
  std::string_view machine;  // the machine option's settings text (standard)
};

// What a reading adds to the call's result.
struct ReadingFigures {
  bool standardReading = false;
  int32_t warnings = 0;  // lines passed over
};

class Reading {
 public:
  virtual ~Reading() = default;

  // Before the first line, once the options are stored in r: the reading's
  // own defaults (how power turns grey, where the drawn bounds start).
  virtual void begin(PreviewRenderer&) {}
  // Whether a run reads the job twice, for what weighs its burns.
  virtual bool readsTwice() const { return false; }
  // Whether the picture is mirrored top to bottom unless the caller says.
  virtual bool flipsY() const { return false; }
  // The machine the firmware timing runs, for a reading that the firmware
  // timing can time; else null.
  virtual const MachineSettings* firmwareMachine() { return nullptr; }
  // Whether the line number of a header line's message counts every line of
  // the file, empty ones too, or only the lines taken.
  virtual bool numbersEveryLine() const { return false; }
  // The picture is fitted to the drawing: no header of the job need say how
  // power turns grey.
  virtual void fitting(PreviewRenderer&) {}
  // The timing of its moves, before the first line.
  virtual void timeWith(Timing& timing) { timing_ = &timing; }
  Timing& timing() { return *timing_; }

  // One motion line: neither empty nor a header line. fileLine counts the
  // lines of the file so far, empty ones included; words is scratch space
  // reused across lines.
  virtual void takeLine(PreviewRenderer& r, std::string_view line, LineWords& words,
                        int32_t fileLine) = 0;
  // Whether cutting threads may read its motion lines into words ahead, for
  // takeCutLine.
  virtual bool takesCutLines() const { return false; }
  virtual void takeCutLine(PreviewRenderer&, const ReadWords&) {}
  // A header line's "machine" settings.
  virtual void takeMachineHeader(std::string_view) {}

  // After its first pass, read into f: the drawn bounds the drawing pass
  // will find.
  virtual Bounds drawnBounds(const PreviewRenderer& f) const { return f.bounds; }
  // The drawing pass learns from the first pass, a reading of its own kind.
  virtual void takeFirstPass(const Reading&) {}
  // Why nothing is drawn, in words for a message.
  virtual std::string nothingDrawnReason() const = 0;
  // Why the drawing pass drew nothing where its first pass found burns;
  // null when it has no reason of its own.
  virtual const char* faintBurnsReason() const { return nullptr; }
  // After the last line, once the timing has ended.
  virtual void finish(PreviewRenderer&) {}
  virtual ReadingFigures figures() const { return ReadingFigures(); }

 private:
  static NoTiming untimed_;
  Timing* timing_ = &untimed_;
};
