// What drawing reads from a rendering: the settings record of the drawing
// side and a view of its picture, both taken from a renderer
// (drawTargetOf). Two of them compare equal when they draw the same.
#pragma once

#include <cstdint>

// Every setting that the rasteriser and the burn's gray level read; a setting
// they come to read is added here, to drawSettingsOf and to operator==, and
// nowhere else.
struct DrawSettings {
  double density;                  // pixels per job unit
  double offsetX, offsetY;         // machine origin of the canvas
  double margin;                   // job units around the canvas
  double spotSize;                 // side of a line footprint, job units
  double dynDensity;               // dots per job unit: a dot's side is 1 / dynDensity
  double drawPointSharpThreshold;  // pixels
  double powerFactor;
  int32_t drawPointMode;  // pixel rule: 2 sharp, 0 darken only, other coverage with overwrite
  int32_t bitmapMode;     // 1 and 100 make drawPointMode 100 the sharp rule
  bool silent;            // hides the out-of-picture pixel warning
  bool debug;             // prints the per-footprint lines
  bool isMaterialMode;    // the feed-dependent gray rule
  bool isWhiteMode;       // burns are drawn white
};

// A change of size here means a field was added: it belongs in operator==.
static_assert(sizeof(DrawSettings) == 80, "every field of DrawSettings is compared");

// Whether two records draw the same: every field equal to the bit (so a NaN
// equals the same NaN, and 0 differs from -0).
bool operator==(const DrawSettings& a, const DrawSettings& b);
inline bool operator!=(const DrawSettings& a, const DrawSettings& b) { return !(a == b); }

// The picture as drawing sees it: borrowed, never freed through this.
struct PictureView {
  uint8_t* data;  // RGBA rows from the top; null while there is no picture
  int32_t width;  // pixels
  int32_t height;
  uint32_t byteSize;  // bytes at data
};

inline bool operator==(const PictureView& a, const PictureView& b) {
  return a.data == b.data && a.width == b.width && a.height == b.height && a.byteSize == b.byteSize;
}

// What a burn is drawn with and into.
struct DrawTarget {
  DrawSettings settings;
  PictureView picture;
};

inline bool operator==(const DrawTarget& a, const DrawTarget& b) {
  return a.settings == b.settings && a.picture == b.picture;
}
inline bool operator!=(const DrawTarget& a, const DrawTarget& b) { return !(a == b); }
