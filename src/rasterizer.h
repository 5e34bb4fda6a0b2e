// Puts the burned path on the picture: single pixel writes (pixel_store), the
// square point footprint with its three pixel rules (point_footprint), lines
// as rows of footprints a third of a pixel apart (segment_walk), and the crop
// to the drawn bounds (picture_crop).
#pragma once

#include <atomic>
#include <cstdint>

#include "draw_settings.h"
#include "preview_renderer.h"

// Drawing reads its settings and the picture from a target: a renderer's own
// (drawTargetOf) or the copy the drawing thread keeps.

// Overwrites pixel (x, y) with the gray level limited to 0..255.
void drawPixel(const DrawTarget& d, int32_t x, int32_t y, double gray);

// Lowers pixel (x, y) by (255 - gray) x coverage.
void darkenPixel(const DrawTarget& d, int32_t x, int32_t y, double gray, double coverage);

// Lays one footprint centred on canvas point (cx, cy): a line spot of side
// spotSize, or a dot of side 1 / dynDensity.
void drawPoint(const DrawTarget& d, double cx, double cy, double gray, bool isDot);

// Draws a burned segment between two machine-coordinate points at a gray
// level; red is the level the debug trace prints beside it (a burn passes
// its gray as both).
void drawLine(const DrawTarget& d, double x0, double y0, double x1, double y1, double gray,
              double red);

// Crops the picture to the drawn bounds plus 0.8 units of slack and a white
// border of clipMargin pixels. Once *stop is true (looked at every few MiB of
// rows) the crop ends half done: the picture is then only fit to be dropped.
void clipBound(PreviewRenderer& r, const std::atomic<bool>* stop = nullptr);
