// The picture a run will make, worked out before it is drawn: the canvas
// fitted to the drawn bounds, the size in pixels of what is written, and the
// density that keeps that within a number of pixels.
#pragma once

#include <cstdint>

#include "preview_renderer.h"

// The canvas of a fitted run: its origin at the bounds' left and top, its
// sides the bounds' extent plus the margin on each side, and never less than
// one pixel at c.density (a drawing very long and thin, at the density that
// keeps its length within a limit).
void fitCanvas(RenderConfig& c, const Bounds& bounds);

struct PixelSize {
  int64_t width = 0, height = 0;
};

// The picture the settings of c make at a density before it is cropped: the
// canvas in pixels.
PixelSize canvasPixels(const RenderConfig& c, double density);

// The picture written at a density: cropped to the bounds as the crop does
// it, when c.clipImage is set and something is drawn; else the whole canvas.
PixelSize writtenPixels(const RenderConfig& c, const Bounds& bounds, double density);

// The largest density up to c.density at which the written picture's longer
// side is at most maxSide pixels; c.density itself when maxSide is not above
// 0 (or NaN). When no density meets maxSide (a clip margin wider than it), the
// smallest that still makes a picture; on a fitted canvas, which keeps a
// pixel on each side whatever the density, there is no such floor.
double densityWithin(const RenderConfig& c, const Bounds& bounds, double maxSide, bool fitted);
