/*
 * Copies the drawing fields out of the renderer's configuration, pairs them with a view of its
 * picture, and compares such records.
 */
#include "draw_settings.h"

#include <cstring>

#include "preview_renderer.h"

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

bool operator==(const DrawSettings& a, const DrawSettings& b) {
  // A memcmp over the whole record would also read its padding: 64 bytes of doubles, 8 of integers
  // and 4 of flags fill only 76 of the 80.
  return sameBits(a.density, b.density) && sameBits(a.offsetX, b.offsetX) &&
         sameBits(a.offsetY, b.offsetY) && sameBits(a.margin, b.margin) &&
         sameBits(a.spotSize, b.spotSize) && sameBits(a.dynDensity, b.dynDensity) &&
         sameBits(a.drawPointSharpThreshold, b.drawPointSharpThreshold) &&
         sameBits(a.powerFactor, b.powerFactor) && a.drawPointMode == b.drawPointMode &&
         a.bitmapMode == b.bitmapMode && a.silent == b.silent && a.debug == b.debug &&
         a.isMaterialMode == b.isMaterialMode && a.isWhiteMode == b.isWhiteMode;
}

DrawSettings drawSettingsOf(const RenderConfig& c) {
  // The record starts uninitialised, so a field not assigned below would hold an indeterminate
  // value.
  DrawSettings s;
  s.density = c.density;
  s.offsetX = c.offset.x;
  s.offsetY = c.offset.y;
  s.margin = c.margin;
  s.spotSize = c.spotSize;
  s.dynDensity = c.dynDensity;
  s.drawPointSharpThreshold = c.drawPointSharpThreshold;
  s.powerFactor = c.powerFactor;
  s.drawPointMode = c.drawPointMode;
  s.bitmapMode = c.bitmapMode;
  s.silent = c.silent;
  s.debug = c.debug;
  s.isMaterialMode = c.isMaterialMode;
  s.isWhiteMode = c.isWhiteMode;
  return s;
}

DrawTarget drawTargetOf(const PreviewRenderer& r) {
  // The settings are copies, but the picture is a raw pointer: it dangles once imageData frees or
  // replaces its buffer.
  return {drawSettingsOf(r.config),
          {r.imageData.get(), r.imageWidth, r.imageHeight, r.imageDataSize}};
}
