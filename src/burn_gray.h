// The gray level a burn is drawn with: the power and feed rule, and white in
// a break-point section. Read by the one-thread drawing and the drawing
// thread alike.
#pragma once

#include "draw_settings.h"

// Gray level (0 black .. 255 white, not limited) that power p at feed f burns.
double powerToGray(double powerFactor, double power, double feed, bool isMaterialMode);

// Gray level of a burn at this power and feed under the settings.
double burnGray(const DrawSettings& s, double power, double feed);
