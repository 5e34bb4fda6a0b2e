#include "line_intake.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <string>

#include "burn_dispatch.h"
#include "diagnostics.h"
#include "job_header.h"
#include "picture_fit.h"

namespace {

// A count one more, wrapping past the largest as a 32-bit counter does.
int32_t counted(int32_t lines) { return static_cast<int32_t>(static_cast<uint32_t>(lines) + 1); }

// A picture side in pixels that a buffer can be made for: a finite, non-negative
// product within the 32-bit range.
bool usableSide(double side) { return std::isfinite(side) && side >= 0 && side <= INT32_MAX; }

// The failed allocation's line; a picture past the pixel limit says so after it.
void reportAllocationFailure(int32_t width, int32_t height, uint64_t overLimit = 0) {
  std::string text = formatText(
      "Error: initImageBuffer() malloc imageData failed [imageWidth, imageHeight] = [%d, %d]",
      width, height);
  if (overLimit != 0) {
    text += formatText(", more than maxPixels (%llu pixels)",
                       static_cast<unsigned long long>(overLimit));
  }
  reportError(text);
}

}  // namespace

void initImageBuffer(PreviewRenderer& r, bool renderSizeSetBefore) {
  const RenderConfig& c = r.config;
  const bool turnedOn = !renderSizeSetBefore && c.renderSizeSet;
  if (!(turnedOn || !r.imageData) || c.canvasWidth == 0 || c.canvasHeight == 0) return;

  const double w = c.canvasWidth * c.density;
  const double h = c.canvasHeight * c.density;
  const int32_t width = truncToInt32(w);
  const int32_t height = truncToInt32(h);
  const bool usable = usableSide(w) && usableSide(h) &&
                      uint64_t(width) * uint64_t(height) * 4 <= UINT32_MAX;
  // While a picture exists its sizes describe it: a size that makes no new
  // picture leaves both alone.
  if (!r.imageData) {
    r.imageWidth = width;
    r.imageHeight = height;
  }
  // The caller's limit, named in the line where it is what refuses the size.
  const uint64_t limit = r.maxPixels;
  const bool overLimit = usable && limit != 0 && uint64_t(width) * uint64_t(height) > limit;
  if (!usable || overLimit) {
    // Not finite, negative, too large for the byte count or past the limit:
    // refused like a failed allocation.
    reportAllocationFailure(width, height, overLimit ? limit : 0);
    return;
  }
  if (width == 0 || height == 0) return;
  r.imageWidth = width;
  r.imageHeight = height;

  settleDrawing(r);  // the drawing thread may be drawing into the picture that goes
  r.imageData.reset();
  r.imageDataSize = static_cast<uint32_t>(uint64_t(width) * uint64_t(height) * 4);
  uint8_t* fresh = static_cast<uint8_t*>(std::malloc(r.imageDataSize));
  if (!fresh) {
    r.imageDataSize = 0;
    reportAllocationFailure(width, height);
    return;
  }
  std::memset(fresh, 255, r.imageDataSize);
  r.imageData.reset(fresh);
}

void LineIntake::header(std::string_view line, int32_t lineNumber) {
  PreviewRenderer& r = r_;
  if (r.config.verbose) {
    // Echoed as a C string: the text ends at a NUL byte.
    std::string echo = std::to_string(lineNumber) + ":";
    echo.append(line.data(), strnlen(line.data(), line.size()));
    echo += '\n';
    printOut(echo);
  }
  const bool renderSizeSetBefore = r.config.renderSizeSet;
  try {
    parseConfig(r, r.config, line, &reading_);
  } catch (const std::exception& e) {
    // A bad line, and the parser's quote of it, may be as long as a line
    // can be: both are cut in the message.
    reportError("Line " + std::to_string(lineNumber) + ": " + echoText(line));
    reportError("Error: parseConfig() failed: " + echoText(e.what()));
    // The settings read before the failure stay.
    if (r.fitBounds) fitCanvas(r.config, *r.fitBounds);
    drawingMayHaveChanged(r);
    return;
  }
  if (r.fitBounds) fitCanvas(r.config, *r.fitBounds);
  initImageBuffer(r, renderSizeSetBefore);
  drawingMayHaveChanged(r);
}

void LineIntake::takeLine(std::string_view line) {
  fileLines_ = counted(fileLines_);
  if (line.empty()) return;
  r_.totalLines = counted(r_.totalLines);
  if (line[0] == '#') {
    header(line, reading_.numbersEveryLine() ? fileLines_ : r_.totalLines);
    return;
  }
  reading_.takeLine(r_, line, words_, fileLines_);
}

void LineIntake::takeCut(const ReadWords& words) {
  fileLines_ = counted(fileLines_);
  r_.totalLines = counted(r_.totalLines);
  reading_.takeCutLine(r_, words);
}

void LineIntake::takeHeader(std::string_view line) {
  fileLines_ = counted(fileLines_);
  r_.totalLines = counted(r_.totalLines);
  header(line, reading_.numbersEveryLine() ? fileLines_ : r_.totalLines);
}

void LineIntake::reportTooLong(uint64_t maxLine) const {
  reportError(formatText("Error: processLine() line %d is longer than %llu bytes, skipped",
                         r_.totalLines + 1, static_cast<unsigned long long>(maxLine)));
}

void LineIntake::reportOutOfMemory(int32_t lineNumber) const {
  reportError(formatText("Error: processLine() out of memory, line %d skipped", lineNumber));
}
