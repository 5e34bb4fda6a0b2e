/*
 * Sets single pixels of the picture to a gray or darkens them by coverage, skipping those outside
 * it.
 */
#include "pixel_store.h"

#include "diagnostics.h"
#include "rasterizer.h"

void drawPixel(const DrawTarget& d, int32_t x, int32_t y, double gray) {
  // pixelAt checks only the byte index, so x = width would otherwise land on the next row's first
  // pixel.
  if (x < 0 || x >= d.picture.width || y < 0 || y >= d.picture.height) {
    if (!d.settings.silent) {
      reportError(
          formatText("Warning: drawPixel out of range, image may not be complete. "
                     "[x, y] = [%d, %d] [imageWidth, imageHeight] = [%d, %d]",
                     x, y, d.picture.width, d.picture.height));
    }
    return;
  }
  if (uint8_t* p = pixelAt(d.picture, x, y)) writeGray(p, storedByte(limitGray(gray)));
}

void darkenPixel(const DrawTarget& d, int32_t x, int32_t y, double gray, double coverage) {
  if (x < 0 || x >= d.picture.width || y < 0 || y >= d.picture.height) return;
  // Gray 0 at coverage 0.5 takes level 200 to 72 (72.5 truncated).
  if (uint8_t* p = pixelAt(d.picture, x, y)) darkenBytes(p, limitGray(gray), coverage);
}
