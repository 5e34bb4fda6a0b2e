// Compiled (not run) by the tests: the API as a TypeScript caller uses it.
// Each @ts-expect-error line must fail to compile, so the types stay tight.
import { constants, toBuffer, toBufferSync, toImage, toImageSync } from '../..';
import type { BufferResult, JobHeader, ProgressCallback, RenderOptions, RenderResult, RenderSuccess } from '../..';

const header: JobHeader = { renderSize: { x: 0, y: 0, w: 100, h: 80 }, powerFactor: 1, keys: ['x', 'y'] };

const options: RenderOptions = {
  input: 'job.gcode',
  output: 'job.png',
  density: 20,
  strokeWidth: 0.1,
  verbose: false,
  fastDetectBounds: false,
  clipMargin: 2,
  drawPointMode: 0,
  isMaterialMode: false,
  sharpThreshold: 0.2,
  clipImage: true,
  autoAbs: true,
  header,
  fastPng: true,
};

// The three kinds of result, told apart by typeof and `success`.
function describe(r: RenderResult): string {
  if (typeof r === 'string') {
    const missing: 'Error: requires an input filename' | 'Error: requires an out filename' = r;
    return missing;
  }
  if (!r.success) {
    // @ts-expect-error a failure has no bounds
    void r.bounds;
    return r.message;
  }
  const ok: RenderSuccess = r;
  const { left, top, right, bottom } = ok.bounds;
  return `${ok.savePath} ${ok.imageSize.width}x${ok.imageSize.height} ${ok.canvasSize.width} ` +
    `${ok.totalTime.toFixed(1)} s ${ok.totalLines} ${left} ${top} ${right} ${bottom} ${ok.fastDetectBounds}`;
}

const sync: string = describe(toImageSync(options));
void sync;

// The shape of Node's AbortSignal, as a program that has its types sees it.
declare const anAbortSignal: {
  readonly aborted: boolean;
  readonly reason: any;
  onabort: ((this: unknown, ev: unknown) => any) | null;
  throwIfAborted(): void;
  addEventListener(type: 'abort', listener: (this: unknown, ev: unknown) => any, options?: boolean | { once?: boolean; passive?: boolean }): void;
  removeEventListener(type: 'abort', listener: (this: unknown, ev: unknown) => any, options?: boolean | { capture?: boolean }): void;
  dispatchEvent(event: unknown): boolean;
};

const onProgress: ProgressCallback = (fraction, lines) => {
  const share: number = fraction * lines;
  void share;
};

async function run(): Promise<number> {
  const a = await toImage(options);
  const b = await toImage({ input: 'a.gcode', output: 'a.png', header: '{"powerFactor":1}' }, onProgress);
  const c = await toImage({ input: 'a.gcode', output: 'a.png' }, (fraction: number) => void fraction);
  const d = await toImage(options, { signal: anAbortSignal, onProgress });
  const e = await toImage(options, { signal: anAbortSignal });
  return [a, b, c, d, e].filter((r) => typeof r !== 'string' && r.success).length;
}
void run;

// @ts-expect-error input is required
toImageSync({ output: 'x.png' });
// @ts-expect-error numbers are numbers
toImageSync({ input: 'a', output: 'b', density: '20' });
// @ts-expect-error a header is an object or a text
toImageSync({ input: 'a', output: 'b', header: 5 });
// @ts-expect-error an unknown option
toImageSync({ input: 'a', output: 'b', densty: 20 });
// @ts-expect-error onProgress gets numbers
toImage(options, (fraction: string) => void fraction);
// @ts-expect-error a signal is an AbortSignal
toImage(options, { signal: { aborted: false } });
// @ts-expect-error toImage gives a promise
const notYet: RenderResult = toImage(options);
void notYet;

// The job in memory, the picture in memory.
const inMemory = toImageSync({ job: new Uint8Array(4), output: 'm.png', density: 5 });
void inMemory;
const made = toBufferSync({ job: 'G1 X1\n', fastPng: true });
if (typeof made !== 'string') {
  const bytes: Uint8Array | null = made.png;
  const saved: boolean = made.result.success;
  void bytes;
  void saved;
}
async function inMemoryLater(): Promise<BufferResult | string> {
  return toBuffer({ input: 'a.gcode' }, { signal: anAbortSignal, onProgress });
}
void inMemoryLater;
// @ts-expect-error the job is a file or bytes, not both
toBufferSync({ input: 'a.gcode', job: 'G1 X1\n' });
// @ts-expect-error toBufferSync writes no file
toBufferSync({ job: 'G1 X1\n', output: 'x.png' });
// @ts-expect-error bytes are bytes
toBufferSync({ job: 5 });

const limit: number = constants.defaultMaxPixels;
const markers: readonly string[] = constants.headerMarkers;
void limit;
void markers;
// @ts-expect-error the constants are read-only
constants.defaultMaxPixels = 1;
// @ts-expect-error and so are the markers
constants.headerMarkers.push('X');
