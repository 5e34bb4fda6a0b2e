// The native reading of a job's motion lines: G0/G1/G2/G3/G25 moves,
// G90/G91/G92, M3, power and feed, each line cut into words, read and
// decided, then its move handed to the timing and its burn to the drawing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "gcode_tokenizer.h"
#include "reading.h"

// The reading's machine state between lines, beside the position, the last
// command and the feeds it shares with the timing (PreviewRenderer).
struct NativeMachine {
  bool absoluteMode = false;
  bool autoAbs = true;  // absolute X and Y values lose their sign
  double currentPower = 0.0;
  double currentZ = 0.0;
  double lastX = -9999999999.0, lastY = -9999999999.0;  // position when the line began
  double penX = 0.0, penY = 0.0;                        // start of the next burned segment
  double penPower = 0.0;       // power at which the current run of segments began
  char lastCommandLetter = 0;  // 'g' or 'm'
};

class NativeReading final : public Reading {
 public:
  explicit NativeReading(const ReadingSetup& setup = ReadingSetup());

  void fitting(PreviewRenderer& r) override;
  void takeLine(PreviewRenderer& r, std::string_view line, LineWords& words,
                int32_t fileLine) override;
  bool takesCutLines() const override { return true; }
  void takeCutLine(PreviewRenderer& r, const ReadWords& words) override;
  std::string nothingDrawnReason() const override;

  // The words of one line, already cut.
  void interpretWords(PreviewRenderer& r, LineWords& words);
  NativeMachine& machine() { return m_; }

 private:
  NativeMachine m_;
};

std::unique_ptr<Reading> makeNativeReading(const ReadingSetup& setup);
