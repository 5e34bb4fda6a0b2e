'use strict';
// Small jobs from end to end: the picture to the pixel, the time estimate to
// the bit, the line count and the drawn bounds.
//
// With the default stroke (a footprint a tenth of a pixel wide) and the sharp
// rule, every footprint overwrites the one pixel holding its lower right
// corner, so a segment along a grid line at canvas position c (job units)
// lands in pixel row or column 10c + 1, and a horizontal segment from canvas
// x a to b covers columns 10a + 1 to 10b + 1.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  addon, tempDir, writeJob, job, TYPICAL_JOB, header, readPng, whiteImage, setGray, assertSameImage,
  cropOf, cropImage,
} = require('./helpers/common');
const fp = require('./helpers/footprints');

const { toImageSync } = addon();
const dir = tempDir('jobs');
let n = 0;
const out = () => path.join(dir, `o${n++}.png`);

const hline = (img, row, from, to, level) => { for (let x = from; x <= to; x++) setGray(img, x, row, level); };
const vline = (img, col, from, to, level) => { for (let y = from; y <= to; y++) setGray(img, col, y, level); };

// The typical job uncropped: 1100 x 600, canvas (15, 15)-(25, 15) and
// (25, 15)-(25, 25) at level 127 (power 500 of 1000 with factor 1 is 127.5).
function typicalFull() {
  const img = whiteImage(1100, 600);
  hline(img, 151, 151, 251, 127);
  vline(img, 251, 151, 251, 127);
  return img;
}

// Run timing of the typical job: the first queued point (10, 10) is timed
// alone when the feed changes; the flush times the run (20, 10)-(20, 20),
// 10 units at 50 units/s with acceleration 280: 10/50 + 50/280.
const TYPICAL_TIME = 10 / 50 + 50 / 280;

function run(input, extra = {}) {
  const output = out();
  const result = toImageSync({ input, output, ...extra });
  return { result, output };
}

test('the typical job', async (t) => {
  const file = writeJob(dir, 'typical.gcode', TYPICAL_JOB);
  await t.test('cropped, as by default', () => {
    const { result, output } = run(file);
    assert.deepEqual(result, {
      success: true,
      message: 'success',
      savePath: output,
      totalTime: TYPICAL_TIME,
      totalLines: 5,
      density: 10,
      strokeWidth: 0.01,
      bounds: { left: 10, top: 10, right: 20, bottom: 20 },
      imageSize: { width: 117, height: 117 },
      canvasSize: { width: 110, height: 60 },
      antialiasing: false,
      fastDetectBounds: false,
    });
    // Crop x1 = y1 = ceil(14.2 * 10) = 142, x2 = y2 = ceil(25.8 * 10) = 258:
    // the segments move to row 9 and column 109; the last row stays white.
    const want = whiteImage(117, 117);
    hline(want, 9, 9, 109, 127);
    vline(want, 109, 9, 109, 127);
    assertSameImage(readPng(output), want);
  });
  await t.test('uncropped', () => {
    const { result, output } = run(file, { clipImage: false });
    assert.deepEqual(result.imageSize, { width: 1100, height: 600 });
    assert.equal(result.totalTime, TYPICAL_TIME);
    assertSameImage(readPng(output), typicalFull());
  });
  await t.test('fastDetectBounds: the bounds and lines without time or picture', () => {
    const { result } = run(file, { fastDetectBounds: true });
    assert.equal(result.totalTime, 0);
    assert.equal(result.totalLines, 5);
    assert.deepEqual(result.bounds, { left: 10, top: 10, right: 20, bottom: 20 });
    assert.deepEqual(result.imageSize, { width: 1100, height: 600 });
    assert.deepEqual(result.canvasSize, { width: 110, height: 60 });
  });
  await t.test('the same path in relative moves gives the same result', () => {
    const rel = writeJob(dir, 'typical-relative.gcode', [TYPICAL_JOB[0], 'G91', 'G0 X10 Y10', 'G1 X10 Y0 S500 F3000', 'G1 X0 Y10']);
    const a = run(file);
    const b = run(rel);
    assert.deepEqual({ ...b.result, savePath: '' }, { ...a.result, savePath: '' });
    assert.ok(fs.readFileSync(b.output).equals(fs.readFileSync(a.output)));
  });
});

test('line ends and empty lines do not change the job', async (t) => {
  const base = run(writeJob(dir, 'lf.gcode', TYPICAL_JOB));
  const baseBytes = fs.readFileSync(base.output);
  const text = job(TYPICAL_JOB);
  const cases = [
    ['CRLF', job(TYPICAL_JOB, '\r\n'), 5],
    ['no line end after the last line', text.slice(0, -1), 5],
    ['CRLF without one after the last line', job(TYPICAL_JOB, '\r\n').slice(0, -2), 5],
    ['mixed CRLF and LF', TYPICAL_JOB.map((l, i) => l + (i % 2 ? '\r\n' : '\n')).join(''), 5],
    ['empty lines are not counted', '\n\n' + TYPICAL_JOB.join('\n\n') + '\n\n', 5],
    ['empty CRLF lines are not counted', '\r\n' + TYPICAL_JOB.join('\r\n\r\n') + '\r\n\r\n', 5],
    // A blank repeats the last G1 in place: counted, but it adds no time,
    // bounds or pixels.
    ['a line of one blank is counted', text + ' \n', 6],
  ];
  for (const [name, content, lines] of cases) {
    await t.test(name, () => {
      const file = path.join(dir, `ends-${n}.gcode`);
      fs.writeFileSync(file, content);
      const r = run(file);
      assert.deepEqual({ ...r.result, savePath: '' }, { ...base.result, savePath: '', totalLines: lines });
      assert.ok(fs.readFileSync(r.output).equals(baseBytes), 'same PNG bytes');
    });
  }
});

test('dots, and the pen that dots leave alone', () => {
  const file = writeJob(dir, 'dots.gcode', [
    header({ renderSize: { x: 0, y: 0, w: 30, h: 20 }, powerFactor: 1 }),
    'G90',
    'G0 X10 Y10',
    'G1 S500 F600', // a segment of length 0 at (10, 10): the pen runs at power 500
    'G25 X12 Y10 S1000',
    'G25 X14 Y10 S500',
    'G1 X10 Y12', // same power as the pen's run: drawn from (10, 10), not from the last dot
  ]);
  const { result, output } = run(file, { clipImage: false });
  assert.equal(result.success, true);
  assert.equal(result.totalLines, 7);
  // A dot counts with its start point; the G1 of length 0 names no coordinate.
  assert.deepEqual(result.bounds, { left: 10, top: 10, right: 14, bottom: 12 });
  // Queue (10,10) (12,10) (14,10) (10,12) at 10 units/s: the straight
  // continuation at (12,10) joins the first two segments into a run of 4; the
  // last segment's length is a 32-bit float square root of 20.
  const last = Math.fround(Math.sqrt(20));
  let time = 0;
  time += 4 / 10 + 10 / 280;
  time += last / 10 + 10 / 280;
  assert.equal(result.totalTime, time);
  // A dot is 1 / 10 units = 1 pixel wide: a 2 x 2 block at the grid point.
  const want = whiteImage(400, 300);
  for (const x of [170, 171]) for (const y of [150, 151]) setGray(want, x, y, 0);
  for (const x of [190, 191]) for (const y of [150, 151]) setGray(want, x, y, 127);
  vline(want, 151, 151, 171, 127);
  assertSameImage(readPng(output), want);

  const cropped = run(file);
  assert.deepEqual(cropped.result.imageSize, { width: 57, height: 37 });
  assertSameImage(readPng(cropped.output), cropImage(want, cropOf(result.bounds, { width: 400, height: 300 })));
});

test('dot timing from T words', async (t) => {
  // T 50: dotTime 0.0005 s, so each dot adds 2 x 0.0005 and then its
  // distance at the rapid feed; a rapid feed of 0 adds only the fixed time.
  const lines = (rapid) => [
    header({ renderSize: { x: 0, y: 0, w: 30, h: 20 }, powerFactor: 1 }),
    'G90',
    `G0 X10 Y10${rapid}`,
    'G25 X12 Y10 S1000 T50',
    'G25 X14 Y10 S1000',
  ];
  await t.test('with a rapid feed', () => {
    const { result } = run(writeJob(dir, 'dots-t.gcode', lines(' F6000')), { fastDetectBounds: false });
    let time = 0;
    for (let i = 0; i < 2; i++) {
      time += 2 * (50 / 100000) + 0;
      time += 2 / (6000 / 60);
    }
    assert.equal(result.totalTime, time);
  });
  await t.test('a rapid feed of 0 adds only the fixed time', () => {
    const { result } = run(writeJob(dir, 'dots-t0.gcode', lines('')));
    assert.equal(result.success, true);
    let time = 0;
    time += 2 * (50 / 100000) + 0;
    time += 2 * (50 / 100000) + 0;
    assert.equal(result.totalTime, time);
  });
});

test('header lines in the middle of a job', () => {
  const file = writeJob(dir, 'middle-headers.gcode', [
    'G90',
    'G0 X10 Y10',
    'G1 X20 Y10 S500 F600', // before any picture: moved and timed, not drawn
    header({ renderSize: { x: 0, y: 0, w: 40, h: 30 }, powerFactor: 1 }),
    'G1 X20 Y20',
    '#breakPointStart',
    'G1 X30 Y20', // drawn white: it also whitens the end of the segment before
    '#breakPointEnd',
    header({ renderSize: { x: 0, y: 0, w: 100, h: 100 }, powerFactor: 2 }), // canvas grows, picture stays
    'G1 X30 Y25', // power 500 with factor 2: (1000 - 250) x 255 / 1000 = 191.25
  ]);
  const { result, output } = run(file, { clipImage: false });
  assert.equal(result.success, true);
  assert.equal(result.totalLines, 10);
  assert.deepEqual(result.bounds, { left: 10, top: 10, right: 30, bottom: 25 });
  assert.deepEqual(result.canvasSize, { width: 110, height: 110 });
  assert.deepEqual(result.imageSize, { width: 500, height: 400 });
  // Queue (20,10) (20,20) (30,20) (30,25) at 10 units/s: two right-angle
  // corners, three runs.
  let time = 0;
  time += 10 / 10 + 10 / 280;
  time += 10 / 10 + 10 / 280;
  time += 5 / 10 + 10 / 280;
  assert.equal(result.totalTime, time);
  const want = whiteImage(500, 400);
  vline(want, 251, 151, 250, 127);
  vline(want, 351, 251, 301, 191);
  assertSameImage(readPng(output), want);
});

test('white mode draws level 255 over what is there', () => {
  const file = writeJob(dir, 'white-mode.gcode', [
    header({ renderSize: { x: 0, y: 0, w: 20, h: 20 }, powerFactor: 1 }),
    'G90',
    'G0 X2 Y2',
    'G1 X8 Y2 S1000 F600',
    '#breakPointStart',
    'G0 X2 Y2',
    'G1 X8 Y2 S1000',
    'G25 X5 Y5',
    '#breakPointEnd',
    'G1 X8 Y8',
  ]);
  const full = run(file, { clipImage: false });
  assert.deepEqual(full.result.bounds, { left: 2, top: 2, right: 8, bottom: 8 });
  const want = whiteImage(300, 300);
  vline(want, 131, 71, 131, 0);
  assertSameImage(readPng(full.output), want);
  // The white segment still counts for the bounds and so for the crop.
  const cropped = run(file);
  assert.deepEqual(cropped.result.imageSize, { width: 77, height: 77 });
  assertSameImage(readPng(cropped.output), cropImage(want, cropOf(full.result.bounds, { width: 300, height: 300 })));
});

test('the pixel rules on one footprint', async (t) => {
  const line = fp.lineFootprintJob(dir);
  const dotGray = fp.dotFootprintJob(dir, 'dot-grayscale.gcode', { bitmapMode: 'grayscale' });
  const dotOther = fp.dotFootprintJob(dir, 'dot-other-mode.gcode', { bitmapMode: 'GRAYSCALE' });
  const dotNone = fp.dotFootprintJob(dir, 'dot-no-mode.gcode');
  const cases = [
    ['line, coverage rule with overwrite', line, { drawPointMode: 1 }, fp.LINE_COVERAGE_OVERWRITE],
    ['line, coverage rule darkening only', line, { drawPointMode: 0 }, fp.LINE_COVERAGE_DARKEN],
    ['line, sharp rule, threshold 0.25 ties', line, { drawPointMode: 2, sharpThreshold: 0.25 }, fp.LINE_SHARP_ALL],
    ['line, sharp rule, threshold 0.3 drops column 3', line, { sharpThreshold: 0.3 }, fp.LINE_SHARP_NO_COL3],
    ['line, sharp rule, default threshold', line, {}, fp.LINE_SHARP_ALL],
    ['line, mode 100 without a bitmap mode is a coverage rule', line, { drawPointMode: 100 }, fp.LINE_COVERAGE_OVERWRITE],
    ['dot, mode 100 with grayscale is the sharp rule', dotGray, { drawPointMode: 100, sharpThreshold: 0.3 }, fp.DOT_SHARP],
    ['dot, mode 100 with another bitmap mode is the sharp rule', dotOther, { drawPointMode: 100, sharpThreshold: 0.3 }, fp.DOT_SHARP],
    ['dot, mode 100 without a bitmap mode', dotNone, { drawPointMode: 100, sharpThreshold: 0.3 }, fp.DOT_COVERAGE_OVERWRITE],
    ['dot, sharp rule by default', dotNone, {}, fp.DOT_SHARP],
  ];
  for (const [name, file, extra, want] of cases) {
    await t.test(name, () => {
      const { result, output } = run(file, { ...fp.FOOTPRINT_OPTIONS, ...extra });
      assert.equal(result.success, true);
      assertSameImage(readPng(output), want);
    });
  }
});

test('moves: positioning modes, repeated commands and power', async (t) => {
  const h = header({ renderSize: { x: 0, y: 0, w: 100, h: 100 }, powerFactor: 1 });
  const EMPTY = { left: 1e10, top: 1e10, right: 0, bottom: 0 };
  const cases = [
    ['relative by default', ['G0 X10 Y10', 'G1 X10 S500 F600', 'G1 X10'], { left: 10, top: 10, right: 30, bottom: 10 }],
    ['absolute after G90', ['G90', 'G0 X10 Y10', 'G1 X10 S500 F600', 'G1 X10'], { left: 10, top: 10, right: 10, bottom: 10 }],
    ['relative again after G91', ['G90', 'G0 X10 Y10', 'G91', 'G1 X-4 S500 F600'], { left: 6, top: 10, right: 10, bottom: 10 }],
    ['a relative negative move goes back', ['G0 X10 Y10', 'G1 X-5 S500 F600'], { left: 5, top: 10, right: 10, bottom: 10 }],
    ['G92 sets the position', ['G90', 'G92 X5 Y5', 'G1 X7 S500 F600'], { left: 5, top: 5, right: 7, bottom: 5 }],
    ['a line without a command repeats G1', ['G90', 'G0 X1 Y1', 'G1 X2 S500 F600', 'X3'], { left: 1, top: 1, right: 3, bottom: 1 }],
    ['after M3 such a line does nothing', ['G90', 'G0 X1 Y1', 'G1 X2 S500 F600', 'M3 S300', 'X10'], { left: 1, top: 1, right: 2, bottom: 1 }],
    ['an arc is a straight move', ['G90', 'G2 X10 Y5 I2 J0 S500 F600'], { left: 0, top: 0, right: 10, bottom: 5 }],
    ['lower case without blanks', ['g90', 'g0x1y1', 'g1x4y2s500f600'], { left: 1, top: 1, right: 4, bottom: 2 }],
    ['power 0 burns nothing', ['G90', 'G0 X1 Y1', 'G1 X5 S0 F600'], EMPTY],
    ['rapid moves never count', ['G90', 'G1 X1 Y1 S500 F600', 'G0 X50 Y50'], { left: 0, top: 0, right: 1, bottom: 1 }],
    ['V-1 hands power -1 on', ['G90', 'G0 X1 Y1', 'G1 X5 V-1 F600'], EMPTY],
    ['swapped axes', [header({ keys: ['y', 'x'] }), 'G90', 'G0 X1 Y2', 'G1 X3 Y4 S500 F600'], { left: 2, top: 1, right: 4, bottom: 3 }],
    ['a U word on the first axis', [header({ keys: ['u', 'y'], rm: 2 }), 'G90', 'G0 X1 Y1', 'G1 U10 S500 F600'], { left: 1, top: 1, right: 5, bottom: 1 }],
    ['knife test mode skips G lines, G90 too',
      [header({ type: 'knife', action: 'start' }), 'G90', 'G0 X5 Y5', 'G1 X9 Y5 S500 F600', header({ type: 'knife', action: 'stop' }), 'G1 X2 Y2 S500 F600'],
      { left: 0, top: 0, right: 2, bottom: 2 }],
  ];
  for (const [name, lines, bounds] of cases) {
    await t.test(name, () => {
      const { result } = run(writeJob(dir, `moves-${n}.gcode`, [h, ...lines]), { fastDetectBounds: true });
      assert.equal(result.success, true);
      assert.deepEqual(result.bounds, bounds);
    });
  }
});

test('motion lines before the first header line move but do not draw', () => {
  const file = writeJob(dir, 'late-header.gcode', [
    'G90',
    'G0 X5 Y5',
    'G1 X15 Y5 S1000 F600',
    header({ renderSize: { x: 0, y: 0, w: 20, h: 10 }, powerFactor: 1 }),
  ]);
  const { result, output } = run(file, { clipImage: false });
  assert.equal(result.success, true);
  assert.deepEqual(result.bounds, { left: 5, top: 5, right: 15, bottom: 5 });
  assertSameImage(readPng(output), whiteImage(300, 200));
});
