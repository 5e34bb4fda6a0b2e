// Rounding a double up to a whole number: the one rule (truncate, then add
// one where that fell short) in the three forms the drawing needs, checked
// and clamped to 32 bits, unchecked for small values, and kept in a double.
#pragma once

#include <cstdint>

// v rounded up, for a v whose truncation fits in 64 bits (|v| < 2^63, which
// the caller knows: a position inside the picture, for one).
inline int64_t ceilSmall(double v) {
  const int64_t i = static_cast<int64_t>(v);
  return i + (static_cast<double>(i) < v);
}

// Rounds up and converts like truncToInt32: NaN gives 0 and values beyond
// the range give the nearest end of it (without a library call: this runs
// four times per footprint).
inline int32_t ceilToInt32(double v) {
  if (v > -2147483649.0 && v <= 2147483647.0) return static_cast<int32_t>(ceilSmall(v));
  if (v != v) return 0;
  return v < 0 ? INT32_MIN : INT32_MAX;
}

// v rounded up, as a double, for 0 <= v < 2^52, without leaving the
// floating-point unit (a round trip through an integer register is a long
// wait on the way to every pixel address): adding and taking away 2^52
// rounds to the nearest whole number, and 1 is added when that fell short.
inline double ceilPositive(double v) {
  const double nearest = (v + 0x1p52) - 0x1p52;
  return nearest + (nearest < v ? 1.0 : 0.0);
}
