'use strict';
// How option values are found and converted: the host's presence test (own
// or inherited keys, whatever their value) and its number, boolean and string
// conversions, observed through the result, the picture and the settings dump.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  addon, tempDir, writeJob, TYPICAL_JOB, header, readPng, assertSameImage, callInChild, dump,
} = require('./helpers/common');
const fp = require('./helpers/footprints');

const { toImageSync } = addon();
const dir = tempDir('options');
const typical = writeJob(dir, 'typical.gcode', TYPICAL_JOB);
let n = 0;
const out = () => path.join(dir, `o${n++}.png`);

test('number options take the host numeric conversion', async (t) => {
  // The typical job's canvas is 110 x 60 units; uncropped, the picture is
  // that times the density.
  const cases = [
    ['the text "20"', '20', 20, [2200, 1200]],
    ['a text with blanks around it', ' 7 ', 7, [770, 420]],
    ['true', true, 1, [110, 60]],
    ['a fraction', 2.5, 2.5, [275, 150]],
    ['a one-element array', [3], 3, [330, 180]],
  ];
  for (const [name, density, want, size] of cases) {
    await t.test(name, () => {
      const r = toImageSync({ input: typical, output: out(), density, clipImage: false });
      assert.equal(r.success, true, JSON.stringify(r));
      assert.equal(r.density, want);
      assert.deepEqual(r.imageSize, { width: size[0], height: size[1] });
    });
  }
});

test('a density that converts to 0 sizes no picture', async (t) => {
  for (const [name, density] of [['null', null], ['false', false], ['an empty array', []], ['the empty text', '']]) {
    await t.test(name, () => {
      const r = toImageSync({ input: typical, output: out(), density });
      assert.deepEqual(r, { success: false, message: 'Failed to save image' });
      const f = toImageSync({ input: typical, output: out(), density, fastDetectBounds: true });
      assert.equal(f.success, true);
      assert.equal(f.density, 0);
    });
  }
});

test('a key present with the value undefined counts as present', async (t) => {
  await t.test('a number option becomes NaN', () => {
    const r = toImageSync({ input: typical, output: out(), fastDetectBounds: true, density: undefined, strokeWidth: undefined });
    assert.equal(r.success, true);
    assert.ok(Number.isNaN(r.density), `density ${r.density}`);
    assert.ok(Number.isNaN(r.strokeWidth), `strokeWidth ${r.strokeWidth}`);
  });
  await t.test('a boolean option becomes false', () => {
    const r = toImageSync({ input: typical, output: out(), clipImage: undefined });
    assert.equal(r.success, true);
    assert.deepEqual(r.imageSize, { width: 1100, height: 600 }, 'clipImage undefined: not cropped');
    const b = toImageSync({ input: typical, output: out(), fastDetectBounds: true, autoAbs: undefined });
    assert.equal(b.fastDetectBounds, true);
  });
  await t.test('a string option becomes the text "undefined"', () => {
    // Run in a folder of its own, where the relative paths land.
    const cwd = fs.mkdtempSync(path.join(dir, 'cwd-'));
    fs.writeFileSync(path.join(cwd, 'undefined'), TYPICAL_JOB.join('\n') + '\n');
    const r = callInChild(`{ input: 'undefined', output: undefined }`, { cwd });
    assert.equal(r.value.success, true, JSON.stringify(r.value));
    assert.equal(r.value.savePath, 'undefined');
    // The job file named "undefined" was replaced by the picture.
    assert.equal(readPng(path.join(cwd, 'undefined')).width, r.value.imageSize.width);
    const i = callInChild(`{ input: undefined, output: 'x.png' }`, { cwd: fs.mkdtempSync(path.join(dir, 'cwd-')) });
    assert.deepEqual(i.value, { success: false, message: 'Error: input file not found' });
    assert.equal(i.stdout, 'input file : undefined\n');
  });
});

test('keys inherited from a prototype count like own keys', () => {
  const proto = { input: typical, density: '20' };
  Object.defineProperty(proto, 'clipImage', { get: () => false });
  const opts = Object.create(proto);
  opts.output = out();
  const r = toImageSync(opts);
  assert.equal(r.success, true);
  assert.equal(r.savePath, opts.output);
  assert.equal(r.density, 20);
  assert.deepEqual(r.imageSize, { width: 2200, height: 1200 });

  class Options {
    get input() { return typical; }
    get output() { return path.join(dir, 'class.png'); }
  }
  const c = toImageSync(new Options());
  assert.equal(c.success, true, 'getters on a class prototype are found');
  assert.equal(c.savePath, path.join(dir, 'class.png'));
});

test('boolean options take truthiness', async (t) => {
  const cropped = { width: 117, height: 117 };
  const full = { width: 1100, height: 600 };
  const cases = [
    ['clipImage 0', { clipImage: 0 }, full],
    ['clipImage ""', { clipImage: '' }, full],
    ['clipImage null', { clipImage: null }, full],
    ['clipImage NaN', { clipImage: NaN }, full],
    ['clipImage "false" is a non-empty text', { clipImage: 'false' }, cropped],
    ['clipImage []', { clipImage: [] }, cropped],
    ['clipImage 1', { clipImage: 1 }, cropped],
  ];
  for (const [name, extra, size] of cases) {
    await t.test(name, () => {
      const r = toImageSync({ input: typical, output: out(), ...extra });
      assert.equal(r.success, true);
      assert.deepEqual(r.imageSize, size);
    });
  }
  await t.test('fastDetectBounds "yes" writes nothing and reports true', () => {
    const o = out();
    const r = toImageSync({ input: typical, output: o, fastDetectBounds: 'yes' });
    assert.equal(r.fastDetectBounds, true);
    assert.equal(fs.existsSync(o), false);
    const z = toImageSync({ input: typical, output: o, fastDetectBounds: 0 });
    assert.equal(z.fastDetectBounds, false);
    assert.equal(fs.existsSync(o), true);
  });
});

test('autoAbs decides the sign of absolute coordinates', async (t) => {
  const absJob = writeJob(dir, 'abs-negative.gcode', [
    header({ renderSize: { x: 0, y: 0, w: 100, h: 50 }, powerFactor: 1 }),
    'G90',
    'G0 X-5 Y-3',
    'G1 X-1 Y-3 S500 F600',
  ]);
  const cases = [
    ['absent: signs dropped', {}, { left: 1, top: 3, right: 5, bottom: 3 }],
    ['true', { autoAbs: true }, { left: 1, top: 3, right: 5, bottom: 3 }],
    // right and bottom start at 0, so negative moves leave them there.
    ['0', { autoAbs: 0 }, { left: -5, top: -3, right: 0, bottom: 0 }],
    ['undefined', { autoAbs: undefined }, { left: -5, top: -3, right: 0, bottom: 0 }],
  ];
  for (const [name, extra, bounds] of cases) {
    await t.test(name, () => {
      const r = toImageSync({ input: absJob, output: out(), fastDetectBounds: true, ...extra });
      assert.deepEqual(r.bounds, bounds);
    });
  }
});

test('clipMargin is converted and cut to whole pixels', async (t) => {
  // The typical job crops to 117 x 117; the border adds twice its width.
  const cases = [['"2.7"', '2.7', 121], ['-3', -3, 117], ['true', true, 119], ['undefined (NaN)', undefined, 117]];
  for (const [name, clipMargin, side] of cases) {
    await t.test(name, () => {
      const r = toImageSync({ input: typical, output: out(), clipMargin });
      assert.equal(r.success, true);
      assert.deepEqual(r.imageSize, { width: side, height: side });
    });
  }
});

test('drawPointMode is truncated toward zero', async (t) => {
  const job = fp.lineFootprintJob(dir);
  const cases = [
    ['1.5 is the coverage rule with overwrite', { drawPointMode: 1.5 }, fp.LINE_COVERAGE_OVERWRITE],
    ['-1.5 is -1, also that rule', { drawPointMode: -1.5 }, fp.LINE_COVERAGE_OVERWRITE],
    ['0.7 is 0, the darkening rule', { drawPointMode: 0.7 }, fp.LINE_COVERAGE_DARKEN],
    ['-0.9 is 0 too', { drawPointMode: -0.9 }, fp.LINE_COVERAGE_DARKEN],
    ['"0" is 0', { drawPointMode: '0' }, fp.LINE_COVERAGE_DARKEN],
    ['2.9 is 2, the sharp rule', { drawPointMode: 2.9, sharpThreshold: 0.3 }, fp.LINE_SHARP_NO_COL3],
    ['absent is 2', { sharpThreshold: 0.3 }, fp.LINE_SHARP_NO_COL3],
  ];
  for (const [name, extra, want] of cases) {
    await t.test(name, () => {
      const o = out();
      const r = toImageSync({ input: job, output: o, ...fp.FOOTPRINT_OPTIONS, ...extra });
      assert.equal(r.success, true);
      assertSameImage(readPng(o), want);
    });
  }
  await t.test('the stored values as the settings dump shows them', () => {
    for (const [value, shown] of [['2.9', '2'], ['-1.5', '-1'], ['"7"', '7'], ['true', '1'], ['-0.5', '0']]) {
      const r = callInChild(`{ input: '/nonexistent/job', output: 'x.png', verbose: true, drawPointMode: ${value} }`);
      assert.ok(r.stdout.startsWith(dump({ drawPointMode: shown })), `drawPointMode ${value}:\n${r.stdout}`);
    }
  });
});

test('sharpThreshold takes the numeric conversion', async (t) => {
  const job = fp.lineFootprintJob(dir);
  const cases = [['"0.3"', '0.3', fp.LINE_SHARP_NO_COL3], ['0.25 ties', 0.25, fp.LINE_SHARP_ALL], ['[0.6]', [0.6], fp.LINE_SHARP_NO_COL3_ROW3]];
  for (const [name, sharpThreshold, want] of cases) {
    await t.test(name, () => {
      const o = out();
      toImageSync({ input: job, output: o, ...fp.FOOTPRINT_OPTIONS, sharpThreshold });
      assertSameImage(readPng(o), want);
    });
  }
});

test('strokeWidth is reported and sets the footprint', () => {
  const r = toImageSync({ input: typical, output: out(), strokeWidth: '0.05', fastDetectBounds: true });
  assert.equal(r.strokeWidth, 0.05);
  const job = fp.lineFootprintJob(dir);
  const o = out();
  toImageSync({ input: job, output: o, ...fp.FOOTPRINT_OPTIONS, strokeWidth: '0.75', drawPointMode: 1 });
  assertSameImage(readPng(o), fp.LINE_COVERAGE_OVERWRITE);
});

test('isMaterialMode switches to the feed-dependent gray rule', async (t) => {
  // Power 500 at feed 5000 with power factor 1: the weight is one half, so
  // the level is three quarters of 255 (191) instead of half of it (127).
  const job = writeJob(dir, 'material-mode.gcode', [
    header({ renderSize: { x: 0, y: 0, w: 20, h: 20 }, powerFactor: 1 }),
    'G90',
    'G0 X10 Y10',
    'G1 X11 Y10 S500 F5000',
  ]);
  for (const [name, isMaterialMode, level] of [['"on"', 'on', 191], ['absent', undefined, 127], ['0', 0, 127]]) {
    await t.test(name, () => {
      const o = out();
      const opts = { input: job, output: o, clipImage: false };
      if (isMaterialMode !== undefined) opts.isMaterialMode = isMaterialMode;
      toImageSync(opts);
      const img = readPng(o);
      // Canvas (15, 15) to (16, 15): row 151, columns 151 to 161.
      const levels = new Set();
      for (let x = 151; x <= 161; x++) levels.add(img.rgba[(151 * img.width + x) * 4]);
      assert.deepEqual([...levels], [level]);
    });
  }
});

test('a material path changes neither the picture nor the result', async (t) => {
  const base = out();
  const want = toImageSync({ input: typical, output: base });
  const wantBytes = fs.readFileSync(base);
  const textFile = path.join(dir, 'not-a-picture.png');
  fs.writeFileSync(textFile, 'plain text, not PNG data\n');
  const cases = [
    ['a readable PNG file', base],
    ['a file that is not PNG data', textFile],
    ['a missing file', path.join(dir, 'missing-material.png')],
    ['a directory', dir],
    ['the empty text', ''],
    ['the text "undefined"', 'undefined'],
    ['a number', 42],
  ];
  for (const [name, material] of cases) {
    await t.test(name, () => {
      const o = out();
      const r = toImageSync({ input: typical, output: o, material, isMaterialMode: false });
      assert.deepEqual({ ...r, savePath: base }, want);
      assert.ok(fs.readFileSync(o).equals(wantBytes), 'same PNG bytes');
    });
  }
});

test('keys that are not options change nothing', () => {
  const a = callInChild(`{ input: ${JSON.stringify(typical)}, output: ${JSON.stringify(out())}, verbose: true }`);
  const b = callInChild(`{ input: ${JSON.stringify(typical)}, output: ${JSON.stringify(out())}, verbose: true,
    debug: true, silent: false, margin: 0, antialiasing: 1, useFastLine: true, offset: { x: 9 } }`);
  assert.equal(a.value.success, true);
  assert.deepEqual({ ...b.value, savePath: '' }, { ...a.value, savePath: '' });
  assert.equal(b.stdout, a.stdout, 'same dumps: no debug lines, same settings');
  assert.equal(b.stderr, '');
});
