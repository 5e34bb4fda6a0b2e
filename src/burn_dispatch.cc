#include "burn_dispatch.h"

#include "burn_gray.h"
#include "draw_settings.h"
#include "rasterizer.h"
#include "render_worker.h"

void burnSegment(PreviewRenderer& r, double x0, double y0, double x1, double y1, double power,
                 double feed) {
  if (r.worker) {
    r.worker->line(x0, y0, x1, y1, power, feed);
    return;
  }
  const DrawTarget d = drawTargetOf(r);
  const double gray = burnGray(d.settings, power, feed);
  drawLine(d, x0, y0, x1, y1, gray, gray);
}

void burnDot(PreviewRenderer& r, double cx, double cy, double power, double feed) {
  if (r.worker) {
    r.worker->dot(cx, cy, power, feed);
    return;
  }
  const DrawTarget d = drawTargetOf(r);
  drawPoint(d, cx, cy, burnGray(d.settings, power, feed), true);
}

void settleDrawing(PreviewRenderer& r) {
  if (r.worker) r.worker->drain();
}

void drawingMayHaveChanged(PreviewRenderer& r) {
  if (r.worker) r.worker->settingsMayHaveChanged();
}
