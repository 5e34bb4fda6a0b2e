// The one way a burn reaches the picture: drawn at once, or handed to the
// drawing thread when one is attached to the renderer; and the two moments at
// which that thread must catch up (a new picture, changed drawing settings).
#pragma once

#include "preview_renderer.h"

// A segment between machine-coordinate points burned at this power and feed.
void burnSegment(PreviewRenderer& r, double x0, double y0, double x1, double y1, double power,
                 double feed);

// A dot at canvas point (cx, cy) burned at this power and feed.
void burnDot(PreviewRenderer& r, double cx, double cy, double power, double feed);

// Before the picture is replaced: returns once nothing handed over still
// draws into the old one.
void settleDrawing(PreviewRenderer& r);

// After a header line: the drawing thread catches up when the line changed
// what it draws with, so that the change takes effect at that line.
void drawingMayHaveChanged(PreviewRenderer& r);
