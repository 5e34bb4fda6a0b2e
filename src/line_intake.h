// Takes every line of a job: counts it, sends header lines to the header
// reader and sizes the picture after them, and hands motion lines to the
// reading; and the messages of a line that is passed over unread.
#pragma once

#include <cstdint>
#include <string_view>

#include "gcode_tokenizer.h"
#include "preview_renderer.h"
#include "reading.h"

class LineIntake {
 public:
  LineIntake(PreviewRenderer& r, Reading& reading) : r_(r), reading_(reading) {}

  // One line of the job, without its line end.
  void takeLine(std::string_view line);
  // A motion line whose words a cutting thread has read already (for a
  // reading that takesCutLines).
  void takeCut(const ReadWords& words);
  // A header line met among the lines cut ahead.
  void takeHeader(std::string_view line);
  // Empty lines met among the lines cut ahead.
  void passEmptyLines(int32_t count) { fileLines_ += count; }
  // A header line given by the caller before the job: line number 0, not
  // counted.
  void takeCallersHeader(std::string_view line) { header(line, 0); }

  // A line passed over for its length, or for want of memory to read it,
  // said with the number it would have had.
  void reportTooLong(uint64_t maxLine) const;
  void reportOutOfMemory(int32_t lineNumber) const;

  Reading& reading() { return reading_; }
  PreviewRenderer& renderer() { return r_; }

 private:
  void header(std::string_view line, int32_t lineNumber);

  PreviewRenderer& r_;
  Reading& reading_;
  LineWords words_;
  int32_t fileLines_ = 0;  // lines of the file taken, empty ones included
};

// Makes the white picture from the canvas size and density when due; called
// after each header line that parsed, with the renderSizeSet before it.
void initImageBuffer(PreviewRenderer& r, bool renderSizeSetBefore);
