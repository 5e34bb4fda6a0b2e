#include "burn_dispatch.h"

#include "burn_gray.h"
#include "rasterizer.h"
#include "render_worker.h"

#if defined(LASER_PREVIEW_CHECK_DRAW_TARGET)
#include <cstdlib>

#include "diagnostics.h"
#endif

namespace {

// The record a burn on this thread draws with, built once per announced
// change rather than once per burn: a burn is mostly one short segment of a
// raster row, and copying the fourteen settings and the view for each one
// was a share of a photo job's time. The unit tests build this file with the
// check, so that a change made without drawingMayHaveChanged or
// settleDrawing fails them instead of drawing with the settings before it.
inline const DrawTarget& drawTargetNow(PreviewRenderer& r) {
  if (r.drawTargetStale) {
    r.drawTarget = drawTargetOf(r);
    r.drawTargetStale = false;
  }
#if defined(LASER_PREVIEW_CHECK_DRAW_TARGET)
  if (r.drawTarget != drawTargetOf(r)) {
    reportError(
        "Error: the drawing record is stale: the drawing settings or the picture changed "
        "without drawingMayHaveChanged or settleDrawing");
    std::abort();
  }
#endif
  return r.drawTarget;
}

// The hand-over to the drawing thread, kept out of line: inlined, its
// registers would be saved and restored on every burn drawn on this thread.
__attribute__((noinline)) void handOverSegment(RenderWorker& w, double x0, double y0, double x1,
                                               double y1, double power, double feed) {
  w.line(x0, y0, x1, y1, power, feed);
}

__attribute__((noinline)) void handOverDot(RenderWorker& w, double cx, double cy, double power,
                                           double feed) {
  w.dot(cx, cy, power, feed);
}

}  // namespace

void burnSegment(PreviewRenderer& r, double x0, double y0, double x1, double y1, double power,
                 double feed) {
  if (r.worker) return handOverSegment(*r.worker, x0, y0, x1, y1, power, feed);
  const DrawTarget& d = drawTargetNow(r);
  const double gray = burnGray(d.settings, power, feed);
  drawLine(d, x0, y0, x1, y1, gray, gray);
}

void burnDot(PreviewRenderer& r, double cx, double cy, double power, double feed) {
  if (r.worker) return handOverDot(*r.worker, cx, cy, power, feed);
  const DrawTarget& d = drawTargetNow(r);
  drawPoint(d, cx, cy, burnGray(d.settings, power, feed), true);
}

void settleDrawing(PreviewRenderer& r) {
  r.drawTargetStale = true;
  if (r.worker) r.worker->drain();
}

void drawingMayHaveChanged(PreviewRenderer& r) {
  r.drawTargetStale = true;
  if (r.worker) r.worker->settingsMayHaveChanged();
}
