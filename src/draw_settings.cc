/*
 * Decides whether two settings records draw alike, comparing doubles by their bytes and the other
 * fields by value.
 */
#include "draw_settings.h"

#include <cstring>

namespace {

// With plain ==, a NaN setting would make a record differ from its own copy.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

bool operator==(const DrawSettings& a, const DrawSettings& b) {
  // Not one memcmp of the whole record: its fields fill 76 of the 80 bytes, and the padding may
  // differ.
  return sameBits(a.density, b.density) && sameBits(a.offsetX, b.offsetX) &&
         sameBits(a.offsetY, b.offsetY) && sameBits(a.margin, b.margin) &&
         sameBits(a.spotSize, b.spotSize) && sameBits(a.dynDensity, b.dynDensity) &&
         sameBits(a.drawPointSharpThreshold, b.drawPointSharpThreshold) &&
         sameBits(a.powerFactor, b.powerFactor) && a.drawPointMode == b.drawPointMode &&
         a.bitmapMode == b.bitmapMode && a.silent == b.silent && a.debug == b.debug &&
         a.isMaterialMode == b.isMaterialMode && a.isWhiteMode == b.isWhiteMode;
}
