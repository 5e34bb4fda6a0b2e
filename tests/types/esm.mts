// Compiled (not run) by the tests: the API as an ES module imports it, by
// name and as the default export (the module object).
import laserPreview, { toImage, toImageSync } from '../../index.js';
import type { RenderResult } from '../../index.js';

const viaName: RenderResult = toImageSync({ input: 'job.gcode', output: 'job.png' });
const viaDefault: RenderResult = laserPreview.toImageSync({ input: 'job.gcode', output: 'job.png' });
const later: Promise<RenderResult> = toImage({ input: 'job.gcode', output: 'job.png' });
const laterViaDefault: Promise<RenderResult> = laserPreview.toImage({ input: 'job.gcode', output: 'job.png' }, (f, n) => {
  const fraction: number = f;
  const lines: number = n;
  void fraction;
  void lines;
});
void viaName;
void viaDefault;
void later;
void laterViaDefault;

// The constants are a property of the default export, not a named export.
const pixels: number = laserPreview.constants.defaultMaxPixels;
void pixels;

// @ts-expect-error the default export has no such call
laserPreview.toImageAsync;
