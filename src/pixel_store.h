// The pixels of the picture as drawing writes them: the gray limit and the
// stored byte, pixel words, and blocks of one word. Part of the rasteriser;
// callers outside it include rasterizer.h.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "draw_settings.h"

// A gray level limited to 0..255; NaN counts as 0.
inline double limitGray(double gray) {
  if (!(gray > 0)) return 0.0;
  return gray > 255.0 ? 255.0 : gray;
}

// The byte a limited level is stored as: truncated toward zero.
inline uint8_t storedByte(double level) { return static_cast<uint8_t>(level); }

// The first byte of pixel (x, y), or null where the byte index lies outside
// the buffer.
inline uint8_t* pixelAt(const PictureView& picture, int64_t x, int64_t y) {
  int64_t i = (y * picture.width + x) * 4;
  if (i < 0 || static_cast<uint64_t>(i) >= picture.byteSize) return nullptr;
  return picture.data + i;
}

// The four bytes R, G, B, A of an opaque gray pixel, as one word in memory order.
inline uint32_t grayPixel(uint8_t v) {
  const uint8_t rgba[4] = {v, v, v, 255};
  uint32_t word;
  std::memcpy(&word, rgba, 4);
  return word;
}

inline void writePixel(uint8_t* p, uint32_t word) { std::memcpy(p, &word, 4); }

inline void writeGray(uint8_t* p, uint8_t v) { writePixel(p, grayPixel(v)); }

// Level v lowered by (255 - g) x coverage, for a limited level g.
inline uint8_t darkenedLevel(uint8_t v, double g, double coverage) {
  double r = static_cast<double>(v) - (255.0 - g) * coverage;
  if (r < 0) r = 0;
  return storedByte(r);
}

// Lowers the pixel at p by (255 - g) x coverage, for a limited level g.
inline void darkenBytes(uint8_t* p, double g, double coverage) {
  writeGray(p, darkenedLevel(p[0], g, coverage));
}

// Writes one pixel word over columns i0..i1 of rows j0..j1 (nothing when
// empty); a block that is not empty lies inside the picture.
inline void paintBlock(const PictureView& picture, uint32_t pixel, int64_t i0, int64_t i1,
                       int64_t j0, int64_t j1) {
  if (i0 > i1 || j0 > j1) return;
  assert(i0 >= 0 && i1 < picture.width && j0 >= 0 && j1 < picture.height);
  const int64_t stride = int64_t{picture.width} * 4;
  uint8_t* row = picture.data + j0 * stride;
  for (int64_t j = j0; j <= j1; ++j, row += stride) {
    for (int64_t i = i0; i <= i1; ++i) writePixel(row + i * 4, pixel);
  }
}

// Footprints of one segment all have the same gray, so the part of a block
// that the segment's last block (last: i0, i1, j0, j1) already covered needs
// no second coat: only the rest is painted, and the block becomes the last
// one. A footprint far larger than the picture then costs the picture once per
// segment, not once per footprint. (Out of line: inlined into the walks it
// would crowd their positions out of the registers.)
__attribute__((noinline)) inline void paintBlockOnce(const PictureView& picture, uint32_t pixel,
                                                     int64_t i0, int64_t i1, int64_t j0, int64_t j1,
                                                     int64_t last[4]) {
  const int64_t oi0 = std::max(i0, last[0]), oi1 = std::min(i1, last[1]);
  const int64_t oj0 = std::max(j0, last[2]), oj1 = std::min(j1, last[3]);
  if (oi0 > oi1 || oj0 > oj1) {
    paintBlock(picture, pixel, i0, i1, j0, j1);
  } else {
    paintBlock(picture, pixel, i0, i1, j0, oj0 - 1);
    paintBlock(picture, pixel, i0, i1, oj1 + 1, j1);
    paintBlock(picture, pixel, i0, oi0 - 1, oj0, oj1);
    paintBlock(picture, pixel, oi1 + 1, i1, oj0, oj1);
  }
  last[0] = i0;
  last[1] = i1;
  last[2] = j0;
  last[3] = j1;
}
