// Carries out the words of one motion line: G0/G1/G2/G3/G25 moves, G90/G91/G92,
// M3, power and feed, then hands each move to the time estimate and draws
// burned segments and dots.
#pragma once

#include "gcode_tokenizer.h"
#include "preview_renderer.h"

void interpretWords(PreviewRenderer& r, LineWords& words);

// The same for a line whose words a cutting thread has read already.
void interpretWords(PreviewRenderer& r, const ReadWords& words);
