// Puts the burned path on the picture: single pixel writes (pixel_store), the
// square point footprint with its three pixel rules (point_footprint), lines
// as rows of footprints a third of a pixel apart (segment_walk), and the crop
// to the drawn bounds (picture_crop).
#pragma once

#include <cstdint>

#include "preview_renderer.h"

// Overwrites pixel (x, y) with the gray level limited to 0..255.
void drawPixel(PreviewRenderer& r, int32_t x, int32_t y, double gray);

// Lowers pixel (x, y) by (255 - gray) x coverage.
void darkenPixel(PreviewRenderer& r, int32_t x, int32_t y, double gray, double coverage);

// Lays one footprint centred on canvas point (cx, cy): a line spot of side
// spotSize, or a dot of side 1 / dynDensity.
void drawPoint(PreviewRenderer& r, double cx, double cy, double gray, bool isDot);

// Draws a burned segment between two machine-coordinate points.
void drawLine(PreviewRenderer& r, double x0, double y0, double x1, double y1, double gray,
              double red);

// Crops the picture to the drawn bounds plus 0.8 units of slack and a white
// border of clipMargin pixels.
void clipBound(PreviewRenderer& r);
