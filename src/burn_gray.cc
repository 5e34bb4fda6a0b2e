#include "burn_gray.h"

double powerToGray(double powerFactor, double power, double feed, bool isMaterialMode) {
  const double k = powerFactor;
  if (!isMaterialMode) {
    if (k < 0) return 0.0;
    // Dividing by a power factor of 1 changes nothing, so it is left out.
    const double scaled = k == 1.0 ? power : power / k;
    return (1000.0 - scaled) * 255.0 / 1000.0;
  }
  if (k <= 0) return 0.0;
  // Material mode: slow feeds burn at full strength, fast ones fade out.
  double ratio = k / feed;
  double weight;
  if (ratio >= 0.0004) {
    weight = 1.0;
  } else if (ratio <= 0) {
    weight = 0.0;
  } else {
    weight = ratio / 0.0004;
  }
  return (1000.0 - (power / k) * weight) * 255.0 / 1000.0;
}

double burnGray(const DrawSettings& s, double power, double feed) {
  if (s.isWhiteMode) return 255.0;
  return powerToGray(s.powerFactor, power, feed, s.isMaterialMode);
}
