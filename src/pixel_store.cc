#include "pixel_store.h"

#include "diagnostics.h"
#include "rasterizer.h"

void drawPixel(PreviewRenderer& r, int32_t x, int32_t y, double gray) {
  if (x < 0 || x >= r.imageWidth || y < 0 || y >= r.imageHeight) {
    if (!r.config.silent) {
      reportError(formatText("Warning: drawPixel out of range, image may not be complete. "
                             "[x, y] = [%d, %d] [imageWidth, imageHeight] = [%d, %d]",
                             x, y, r.imageWidth, r.imageHeight));
    }
    return;
  }
  if (uint8_t* p = pixelAt(r, x, y)) writeGray(p, storedByte(limitGray(gray)));
}

void darkenPixel(PreviewRenderer& r, int32_t x, int32_t y, double gray, double coverage) {
  if (x < 0 || x >= r.imageWidth || y < 0 || y >= r.imageHeight) return;
  if (uint8_t* p = pixelAt(r, x, y)) darkenBytes(p, limitGray(gray), coverage);
}
