// The footprints of one straight walk under the coverage rules, laid pixel by
// pixel instead of footprint by footprint: each pixel the walk reaches is
// given at once the level that the footprints reaching it, one after another,
// would leave it at. A wide stroke then costs about the pixels it sweeps, not
// its steps times its footprint's area. Part of the rasteriser.
#pragma once

#include <cstddef>

#include "draw_settings.h"

// The smallest half side, in pixels, whose walks are swept: a narrower
// footprint reaches so few pixels that laying it on its own is as quick (on
// thousands of segments a few pixels wide, the sweep breaks even at about 5
// pixels along rows and columns and under darkening only, at about 8 on
// slanted walks under the rules with overwrite).
constexpr double kSweptHalfSide = 2.5;
constexpr double kSweptHalfSideSlanted = 4.0;  // slanted walks, rules with overwrite

// Lays the footprints of a walk, centred on the pixel-plane points
// (centres[2k], centres[2k + 1]) for k = 0 .. count - 1 in walk order, each of
// half side h, under the coverage rule m (not the sharp rule) with the gray
// level gray: every pixel of the picture ends as layFootprint, called for each
// of them in turn with nothing to print, leaves it. Returns false, drawing
// nothing, when a centre or h is not finite, the centres do not move one way
// along each axis, or every footprint covers the whole picture (laid one by
// one, those cost the picture once).
bool sweepCoverage(const PictureView& picture, const double* centres, size_t count, double h, int m,
                   double gray);
