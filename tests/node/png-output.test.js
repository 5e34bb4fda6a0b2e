'use strict';
// The PNG file a call writes: read back with the reader in helpers/png.js to
// the exact RGBA bytes, whatever colour mode the encoder picked; files
// replaced, not written, or not left behind.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  addon, tempDir, writeJob, TYPICAL_JOB, header, readPng, whiteImage, setGray, assertSameImage,
  cropOf, cropImage, runChild,
} = require('./helpers/common');
const { decodePng, encodePng } = require('./helpers/png');

const { toImageSync } = addon();
const dir = tempDir('png-output');
const typical = writeJob(dir, 'typical.gcode', TYPICAL_JOB);
let n = 0;
const out = () => path.join(dir, `o${n++}.png`);

test('the reader decodes every colour type, bit depth and row filter', async (t) => {
  // Pixels as grey levels / RGBA, packed by hand per case.
  const w = 5;
  const h = 4;
  const grey = (x, y) => (x * 53 + y * 71) % 256;
  const cases = [];
  for (const depth of [1, 2, 4, 8]) {
    const max = (1 << depth) - 1;
    const rowBytes = Math.ceil((w * depth) / 8);
    const rows = Buffer.alloc(rowBytes * h);
    const want = whiteImage(w, h);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const v = grey(x, y) & max;
        const bit = x * depth;
        rows[y * rowBytes + (bit >> 3)] |= v << (8 - depth - (bit & 7));
        setGray(want, x, y, Math.round((v * 255) / max));
      }
    }
    cases.push([`grey, ${depth} bit`, { colourType: 0, bitDepth: depth, rows }, want]);
    // The same indexes into a palette, with transparency for index 1.
    const palette = Buffer.alloc((max + 1) * 3);
    for (let i = 0; i <= max; i++) palette.set([i, 255 - i, (i * 7) & 255], i * 3);
    const pal = whiteImage(w, h);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const v = grey(x, y) & max;
        pal.rgba.set([v, 255 - v, (v * 7) & 255, v === 1 ? 10 : 255], (y * w + x) * 4);
      }
    }
    cases.push([`palette, ${depth} bit`, { colourType: 3, bitDepth: depth, rows, palette, trns: Buffer.from([255, 10]) }, pal]);
  }
  const rgbaWant = whiteImage(w, h);
  for (let i = 0; i < w * h; i++) rgbaWant.rgba.set([i * 11, 255 - i, i * 3, 200 + i], i * 4);
  const pick = (chans) => {
    const b = Buffer.alloc(w * h * chans.length);
    for (let i = 0; i < w * h; i++) chans.forEach((c, k) => { b[i * chans.length + k] = rgbaWant.rgba[i * 4 + c]; });
    return b;
  };
  const rgbOnly = whiteImage(w, h);
  const greyAlpha = whiteImage(w, h);
  for (let i = 0; i < w * h; i++) {
    rgbOnly.rgba.set([...rgbaWant.rgba.subarray(i * 4, i * 4 + 3), 255], i * 4);
    const g = rgbaWant.rgba[i * 4];
    greyAlpha.rgba.set([g, g, g, rgbaWant.rgba[i * 4 + 3]], i * 4);
  }
  cases.push(['RGBA, 8 bit', { colourType: 6, bitDepth: 8, rows: pick([0, 1, 2, 3]) }, rgbaWant]);
  cases.push(['RGB, 8 bit', { colourType: 2, bitDepth: 8, rows: pick([0, 1, 2]) }, rgbOnly]);
  cases.push(['grey with alpha, 8 bit', { colourType: 4, bitDepth: 8, rows: pick([0, 3]) }, greyAlpha]);

  for (const [name, layout, want] of cases) {
    for (const filters of [[0], [1], [2], [3], [4], [4, 3, 2, 1]]) {
      await t.test(`${name}, filters ${filters}`, () => {
        const got = decodePng(encodePng({ width: w, height: h, filters, ...layout }));
        assertSameImage(got, want);
      });
    }
  }
  await t.test('a damaged file is refused', () => {
    const good = encodePng({ width: w, height: h, colourType: 6, bitDepth: 8, rows: pick([0, 1, 2, 3]), filters: [0] });
    const flipped = Buffer.from(good);
    flipped[40] ^= 1;
    assert.throws(() => decodePng(flipped), /CRC|data/);
    assert.throws(() => decodePng(good.subarray(0, good.length - 5)), /truncated/);
    assert.throws(() => decodePng(Buffer.concat([good, Buffer.from('x')])), /after IEND/);
  });
});

// Dots of chosen gray levels on a white canvas: each dot is a 2 x 2 block.
// Dot k stands at machine (k % 32, floor(k / 32)), pixel columns 50 + 10x and
// 51 + 10x, rows 50 + 10y and 51 + 10y; the power for level L is chosen so
// that the gray level falls inside [L, L + 1).
function levelsJob(name, levels) {
  const rows = Math.ceil(levels.length / 32);
  const lines = [header({ renderSize: { x: 0, y: 0, w: 40, h: rows + 5 }, powerFactor: 1 }), 'G90'];
  const want = whiteImage(500, (rows + 15) * 10);
  levels.forEach((level, k) => {
    const x = k % 32;
    const y = Math.floor(k / 32);
    const s = (1000 - ((level + 0.5) * 1000) / 255).toFixed(3);
    const gray = ((1000 - Number(s) / 1) * 255) / 1000;
    assert.equal(Math.trunc(gray), level, `power ${s} gives level ${level}`);
    lines.push(`G25 X${x} Y${y} S${s}`);
    for (const px of [50 + 10 * x, 51 + 10 * x]) for (const py of [50 + 10 * y, 51 + 10 * y]) setGray(want, px, py, level);
  });
  return { file: writeJob(dir, name, lines), want };
}

test('pictures read back to their exact RGBA bytes', async (t) => {
  const range = (count, f) => Array.from({ length: count }, (_, i) => f(i));
  const cases = [
    ['nothing drawn', []],
    ['black dots only', range(10, () => 0)],
    ['four levels a 2-bit grey can hold', range(12, (i) => [0, 85, 170, 254][i % 4])],
    ['sixteen levels a 4-bit grey can hold', range(16, (i) => i * 17)],
    ['two levels no low bit depth holds', [127, 3, 127]],
    ['every level from 0 to 254', range(255, (i) => i)],
  ];
  for (const [name, levels] of cases) {
    await t.test(name, () => {
      const { file, want } = levelsJob(`levels-${n}.gcode`, levels);
      const o = out();
      const r = toImageSync({ input: file, output: o, clipImage: false });
      assert.equal(r.success, true, JSON.stringify(r));
      assert.deepEqual(r.imageSize, { width: want.width, height: want.height });
      const png = readPng(o);
      assert.equal(png.interlace, 0);
      assertSameImage(png, want);
    });
  }
});

test('the file carries no text, time or identification chunks', () => {
  const o = out();
  toImageSync({ input: typical, output: o });
  const png = readPng(o);
  for (const type of ['tEXt', 'zTXt', 'iTXt', 'tIME']) assert.ok(!png.chunkTypes.includes(type), `a ${type} chunk`);
  assert.equal(png.chunkTypes[0], 'IHDR');
  assert.equal(png.chunkTypes.at(-1), 'IEND');
});

test('the cropped picture is the full picture cut by the crop rectangle', async (t) => {
  const fullOut = out();
  const full = toImageSync({ input: typical, output: fullOut, clipImage: false });
  assert.deepEqual(full.imageSize, { width: 1100, height: 600 });
  const fullPng = readPng(fullOut);
  assert.equal(`${fullPng.width}x${fullPng.height}`, '1100x600', 'the saved file has the full size');
  for (const clipMargin of [0, 2.7, -3]) {
    await t.test(`clipMargin ${clipMargin}`, () => {
      const o = out();
      const r = toImageSync({ input: typical, output: o, clipMargin });
      const c = cropOf(r.bounds, { width: 1100, height: 600, clipMargin });
      assert.deepEqual(r.imageSize, { width: c.width, height: c.height });
      assertSameImage(readPng(o), cropImage(fullPng, c));
    });
  }
  await t.test('a crop clamped at the picture edge keeps a white last column and row', () => {
    // Bounds (10, 20)-(30, 25) on a 300 x 300 picture: 159 x 59.
    const file = writeJob(dir, 'edge-crop.gcode', [
      header({ renderSize: { x: 0, y: 0, w: 20, h: 20 }, powerFactor: 1 }),
      'G90',
      'G0 X10 Y20',
      'G1 X30 Y25 S1000 F600',
    ]);
    const fo = out();
    toImageSync({ input: file, output: fo, clipImage: false });
    const o = out();
    const r = toImageSync({ input: file, output: o });
    assert.deepEqual(r.bounds, { left: 10, top: 20, right: 30, bottom: 25 });
    assert.deepEqual(r.imageSize, { width: 159, height: 59 });
    const fullEdge = readPng(fo);
    const got = readPng(o);
    assertSameImage(got, cropImage(fullEdge, cropOf(r.bounds, { width: 300, height: 300 })));
    for (let y = 0; y < 59; y++) assert.equal(got.rgba[(y * 159 + 158) * 4], 255, `column 158, row ${y}`);
    for (let x = 0; x < 159; x++) assert.equal(got.rgba[(58 * 159 + x) * 4], 255, `row 58, column ${x}`);
    assert.ok(got.rgba.some((v, i) => i % 4 === 0 && v === 0), 'the segment is in the crop');
  });
});

test('an existing file at the output path is replaced', () => {
  const fresh = out();
  toImageSync({ input: typical, output: fresh });
  const o = out();
  fs.writeFileSync(o, Buffer.alloc(300000, 0xab));
  const r = toImageSync({ input: typical, output: o });
  assert.equal(r.success, true);
  assert.ok(fs.readFileSync(o).equals(fs.readFileSync(fresh)), 'same bytes as a fresh file, nothing of the old one left');
});

test('fastDetectBounds writes no file and leaves an existing one alone', () => {
  const o = out();
  const r = toImageSync({ input: typical, output: o, fastDetectBounds: true });
  assert.equal(r.success, true);
  assert.equal(r.savePath, o);
  assert.equal(fs.existsSync(o), false);
  fs.writeFileSync(o, 'keep me');
  toImageSync({ input: typical, output: o, fastDetectBounds: true });
  assert.equal(fs.readFileSync(o, 'utf8'), 'keep me');
});

test('a failed save leaves no file behind', async (t) => {
  await t.test('the folder does not exist', () => {
    const o = path.join(dir, 'absent', 'x.png');
    assert.equal(toImageSync({ input: typical, output: o }).success, false);
    assert.equal(fs.existsSync(path.dirname(o)), false);
  });
  await t.test('a write that fails part-way (file size limit)', () => {
    // A noisy picture that packs to well over 1 KiB, written under a 1 KiB
    // file size limit: the write fails with EFBIG after the first kilobyte.
    let seed = 12345;
    const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const lines = [header({ renderSize: { x: 0, y: 0, w: 30, h: 30 }, powerFactor: 1 }), 'G90'];
    for (let y = 0; y < 30; y++) for (let x = 0; x < 30; x++) lines.push(`G25 X${x} Y${y} S${Math.floor(rand() * 1000)}`);
    const file = writeJob(dir, 'noisy.gcode', lines);
    const control = out();
    assert.equal(toImageSync({ input: file, output: control, clipImage: false }).success, true);
    assert.ok(fs.statSync(control).size > 4096, `the picture packs to ${fs.statSync(control).size} bytes`);

    const o = out();
    const r = runChild(`
      process.on('SIGXFSZ', () => {});
      call({ input: ${JSON.stringify(file)}, output: ${JSON.stringify(o)}, clipImage: false });
    `, { wrap: ['bash', '-c', 'ulimit -f 1 && exec "$@"', 'limit'] });
    assert.equal(r.signal, null, r.stderr);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(r.reports[0].value, { success: false, message: 'Failed to save image' });
    const lines2 = r.stderr.split('\n');
    assert.equal(lines2.length, 2, r.stderr);
    assert.ok(lines2[0].startsWith(`Error: saveImage("${o}")`), r.stderr);
    assert.ok(lines2[0].length > `Error: saveImage("${o}")`.length, 'an error text follows');
    assert.equal(fs.existsSync(o), false, 'no truncated file is left');
  });
});
