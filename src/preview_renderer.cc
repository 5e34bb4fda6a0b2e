/*
 * Prints a job's settings as text and takes the snapshot of settings and picture that the drawing
 * code works from. The dump goes out line by line through printOut. The snapshot is built in two
 * steps: drawTargetOf copies the drawing settings with drawSettingsOf, then adds a view of the
 * renderer's pixels.
 */
#include "preview_renderer.h"

#include <cmath>
#include <string>

#include "diagnostics.h"

namespace {

// The value is appended by its length, so a NUL byte in it does not cut the line short.
void dumpLine(const char* label, const std::string& value) {
  std::string line(label);
  line += value;
  line += '\n';
  printOut(line);
}

std::string flag(bool b) { return b ? "1" : "0"; }

std::string triple(const Vec3& v) {
  return formatNumber(v.x) + ", " + formatNumber(v.y) + ", " + formatNumber(v.z);
}

}  // namespace

void RenderConfig::printConfig() const {
  printOut("config: \n");
  dumpLine("\tverbose: ", flag(verbose));
  dumpLine("\tsilent: ", flag(silent));
  dumpLine("\tdensity: ", formatNumber(density));
  dumpLine("\trotateMode: ", formatNumber(rotateMode));
  dumpLine("\toffset: ", triple(offset));
  dumpLine("\tstart: ", triple(start));
  dumpLine("\tcanvasWidth: ", std::to_string(canvasWidth));
  dumpLine("\tcanvasHeight: ", std::to_string(canvasHeight));
  dumpLine("\tpowerFactor: ", formatNumber(powerFactor));
  dumpLine("\tisBitmapMode: ", flag(isBitmapMode));
  dumpLine("\tisWhiteMode: ", flag(isWhiteMode));
  // The axis letters go out as raw bytes, NUL included while no header set them.
  dumpLine("\taxis: ", std::string(1, axis[0]) + ", " + std::string(1, axis[1]));
  dumpLine("\tswapXY: ", flag(swapXY));
  dumpLine("\tknifeTestMode: ", flag(knifeTestMode));
  dumpLine("\tspotSize: ", formatNumber(spotSize));
  dumpLine("\tantialiasing: ", flag(antialiasing));
  dumpLine("\tfastDetectBounds: ", flag(fastDetectBounds));
  dumpLine("\tuseFastLine: ", flag(useFastLine));
  dumpLine("\tdynDensity: ", formatNumber(dynDensity));
  dumpLine("\tclipMargin: ", formatNumber(clipMargin));
  dumpLine("\tisMaterialMode: ", flag(isMaterialMode));
  dumpLine("\tdrawPointMode: ", std::to_string(drawPointMode));
  dumpLine("\tdrawPointSharpThreshold: ", formatNumber(drawPointSharpThreshold));
  dumpLine("\tbitmapMode: ", std::to_string(bitmapMode));
  dumpLine("\tdebug: ", flag(debug));
  dumpLine("\tclipImage: ", flag(clipImage));
  dumpLine("\tmargin: ", formatNumber(margin));
}

// The result is a copy: a later change to the config reaches drawing only once the settings are
// built again.
DrawSettings drawSettingsOf(const RenderConfig& c) {
  DrawSettings s;
  s.density = c.density;
  s.offsetX = c.offset.x;
  s.offsetY = c.offset.y;
  s.margin = c.margin;
  s.spotSize = c.spotSize;
  s.dynDensity = c.dynDensity;
  s.drawPointSharpThreshold = c.drawPointSharpThreshold;
  s.powerFactor = c.powerFactor;
  // Copied unresolved: pixelRule needs bitmapMode beside it, since mode 100 becomes rule 2 only
  // when bitmapMode is 1 or 100.
  s.drawPointMode = c.drawPointMode;
  s.bitmapMode = c.bitmapMode;
  s.silent = c.silent;
  s.debug = c.debug;
  s.isMaterialMode = c.isMaterialMode;
  s.isWhiteMode = c.isWhiteMode;
  return s;
}

// The view borrows the pixel pointer and the renderer keeps ownership, so a target built before
// the buffer is replaced or resized must not be drawn into. Until a canvas is sized the pointer is
// null, though width and height already read 1024.
DrawTarget drawTargetOf(const PreviewRenderer& r) {
  return {drawSettingsOf(r.config),
          {r.imageData.get(), r.imageWidth, r.imageHeight, r.imageDataSize}};
}
