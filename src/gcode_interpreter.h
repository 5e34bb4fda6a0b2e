// Carries out the words of one motion line: G0/G1/G2/G3/G25 moves, G90/G91/G92,
// M3, power and feed, then hands each move to the time estimate and draws
// burned segments and dots.
#pragma once

#include "gcode_tokenizer.h"
#include "preview_renderer.h"

void interpretWords(PreviewRenderer& r, LineWords& words);

// Gray level (0 black .. 255 white, not limited) that power p at feed f burns.
double powerToGray(double powerFactor, double power, double feed, bool isMaterialMode);

// Gray level of a burn at this power and feed under the settings: white in a
// break-point section.
double burnGray(const RenderConfig& c, double power, double feed);
