// How a fuzz input is read: its first four bytes choose option values, the
// rest is the job file. Shared by the fuzz target and the regression test
// that replays the inputs in fuzz/regressions/.
//
//   byte 0  bits 0-3 density, bit 4 drawn and timed on a second thread
//   byte 1  bits 0-3 stroke width, bit 4 fast PNG, bits 5-7 all set: verbose
//   byte 2  bits 0-2 pixel rule, bit 3 no crop, bit 4 bounds only, bit 5 no
//           autoAbs, bit 6 material mode, bit 7 a caller-supplied header
//   byte 3  bits 0-3 sharp threshold, bits 4-7 clip margin
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "render_run.h"

namespace fuzz_input {

constexpr size_t kOptionBytes = 4;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Ordinary values first, hostile ones after them.
constexpr double kDensities[16] = {10, 1,  0.5,  2,   5,    20,   0.1, 3.3,
                                   0,  -1, kNaN, 1e9, kInf, 1e-9, 40,  7};
constexpr double kStrokes[16] = {0.01, 0.1, 0.5, 1,    0,      -1, kNaN, 1e6,
                                 0.05, 2,   0.3, kInf, 1e-300, 5,  0.02, 0.2};
constexpr int32_t kPointModes[8] = {2, 0, 1, 100, -1, 7, 2, 0};
constexpr double kThresholds[16] = {0.1, 0,   0.5, 1,    kNaN,  -1, 1e308, 0.3,
                                    0.1, 0.2, 0.9, kInf, -kInf, 2,  0.05,  0.45};
constexpr double kMargins[16] = {0, 1, 10, kNaN, 1e12,  -5,  100, 3.5,
                                 0, 0, 2,  kInf, -kInf, 0.5, 7,   1e300};

constexpr const char* kHeader = R"({"renderSize":{"x":0,"y":0,"w":30,"h":20},"powerFactor":1})";

// Fills the options from the input's first bytes and points job at the rest;
// false for an input too short to choose them.
inline bool decode(const uint8_t* data, size_t size, RenderOptions& o, std::string_view& job) {
  if (size < kOptionBytes) return false;
  o.density = kDensities[data[0] & 15];
  o.secondThreadFrom = (data[0] & 16) ? 0 : UINT64_MAX;
  o.strokeWidth = kStrokes[data[1] & 15];
  o.fastPng = (data[1] & 16) != 0;
  o.verbose = (data[1] & 0xe0) == 0xe0;
  o.drawPointMode = kPointModes[data[2] & 7];
  o.clipImage = (data[2] & 8) == 0;
  o.fastDetectBounds = (data[2] & 16) != 0;
  o.autoAbs = (data[2] & 32) == 0;
  o.isMaterialMode = (data[2] & 64) != 0;
  if (data[2] & 128) o.header = kHeader;
  o.sharpThreshold = kThresholds[data[3] & 15];
  o.clipMargin = kMargins[data[3] >> 4];
  job = std::string_view(reinterpret_cast<const char*>(data) + kOptionBytes, size - kOptionBytes);
  return true;
}

}  // namespace fuzz_input
