// The one way a burn reaches the picture: drawn at once with the renderer's
// drawing record, or handed to the drawing thread when one is attached to the
// renderer; and the two moments at which the record is rebuilt and that
// thread must catch up (a new picture, changed drawing settings).
#pragma once

#include "draw_settings.h"
#include "preview_renderer.h"

// A segment between machine-coordinate points burned at this power and feed.
void burnSegment(PreviewRenderer& r, double x0, double y0, double x1, double y1, double power,
                 double feed);

// A dot at canvas point (cx, cy) burned at this power and feed.
void burnDot(PreviewRenderer& r, double cx, double cy, double power, double feed);

// Before the picture is replaced: returns once nothing handed over still
// draws into the old one, and the drawing record is rebuilt before the next
// burn.
void settleDrawing(PreviewRenderer& r);

// After a header line, or anything else that may change what drawTargetOf
// reads: the drawing record is rebuilt before the next burn, and the drawing
// thread catches up when the change is one it draws with, so that it takes
// effect at that line.
void drawingMayHaveChanged(PreviewRenderer& r);
