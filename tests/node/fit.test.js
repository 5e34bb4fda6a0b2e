'use strict';
// Fitted pictures of a chosen size through both calls: the canvas of the
// drawing, the density a size limit chooses, a job read twice from a pipe,
// and progress across both passes.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { addon, tempDir, writeJob, header, readPng, grayAt, callInChild } = require('./helpers/common');

const { toImageSync, toImage } = addon();
const dir = tempDir('fit');

// A frame from (12, 7) to (30, 19) with a bar at its bottom (Y 7), from
// software with no header line.
const FRAME = ['G21 G90', 'M3 S1000', 'G0 X12 Y7', 'G1 X30 Y7 F1200', 'G1 X30 Y19', 'G1 X12 Y19',
  'G1 X12 Y7', 'G0 X14 Y8', 'G1 X28 Y8', 'M5', 'G0 X0 Y0'];
const frame = writeJob(dir, 'frame.nc', FRAME);
const out = (name) => path.join(dir, name);

test('fit renders the drawing alone, the same through both calls', async () => {
  const options = { input: frame, dialect: 'grbl', fit: true };
  const sync = toImageSync({ ...options, output: out('fit-sync.png') });
  const promised = await toImage({ ...options, output: out('fit-async.png') });
  assert.equal(sync.success, true, JSON.stringify(sync));
  assert.deepEqual({ ...promised, savePath: null }, { ...sync, savePath: null });
  assert.ok(fs.readFileSync(out('fit-sync.png')).equals(fs.readFileSync(out('fit-async.png'))));
  assert.deepEqual(sync.bounds, { left: 12, top: 7, right: 30, bottom: 19 });
  assert.deepEqual(sync.canvasSize, { width: 28, height: 22 }, 'the bounds plus 5 on each side');
  assert.deepEqual(sync.imageSize, { width: 197, height: 137 }, 'the crop: bounds plus 0.8, at 10 px a unit');

  // Without fit the job sizes no picture.
  const plain = callInChild(`{ input: ${JSON.stringify(frame)}, output: ${JSON.stringify(out('plain.png'))}, dialect: 'grbl' }`);
  assert.deepEqual(plain.value, { success: false, message: 'Failed to save image' });
  assert.match(plain.stderr, /Image data is null/);
});

test('the bounds stay in machine coordinates; flipY mirrors only the picture', () => {
  const up = toImageSync({ input: frame, output: out('up.png'), dialect: 'grbl', fit: true });
  const down = toImageSync({ input: frame, output: out('down.png'), dialect: 'grbl', fit: true, flipY: false });
  assert.deepEqual(up.bounds, down.bounds);
  assert.deepEqual(up.bounds.top, 7, 'top is the smallest Y');
  const a = readPng(out('up.png'));
  const b = readPng(out('down.png'));
  // The bar at Y 8 lies next to the frame's side at Y 7: near the bottom of
  // the mirrored picture, near the top of the other.
  const x = Math.round(a.width / 2);
  const barRow = (img) => [...Array(img.height).keys()].filter((y) => grayAt(img, x, y) < 128);
  const rowsUp = barRow(a);
  const rowsDown = barRow(b);
  assert.ok(rowsUp.length >= 3 && rowsDown.length >= 3, `${rowsUp} / ${rowsDown}`);
  assert.deepEqual(rowsUp.map((y) => a.height - 1 - y).sort((p, q) => p - q), rowsDown);
  assert.ok(rowsDown[1] < 20, 'unmirrored, the bar is near the top');
});

test('maxSize keeps the longer side within it and never raises the density', async (t) => {
  // [name, job, options, the density the run must keep]
  const wide = writeJob(dir, 'wide.nc', ['M3 S600', 'G0 X0 Y0', 'G1 X300 Y0 F3000', 'G1 X300 Y120', 'M5']);
  const cases = [
    ['lowered to fit 2048', wide, { maxSize: 2048 }, null],
    ['lowered from a given density', wide, { maxSize: 500, density: 40 }, null],
    ['already within it', frame, { maxSize: 2048 }, 10],
    ['a low density stays low', wide, { maxSize: 2048, density: 0.5 }, 0.5],
    ['with a clip margin', wide, { maxSize: 300, clipMargin: 20 }, null],
    ['the whole canvas', wide, { maxSize: 300, clipImage: false }, null],
  ];
  for (const [name, input, extra, keeps] of cases) {
    await t.test(name, async () => {
      const options = { input, output: out('max.png'), dialect: 'grbl', fit: true, ...extra };
      const r = toImageSync(options);
      assert.equal(r.success, true, JSON.stringify(r));
      const given = extra.density === undefined ? 10 : extra.density;
      assert.ok(r.density <= given, `density ${r.density} above ${given}`);
      assert.ok(Math.max(r.imageSize.width, r.imageSize.height) <= extra.maxSize, JSON.stringify(r.imageSize));
      if (keeps !== null) assert.equal(r.density, keeps);
      else assert.ok(Math.max(r.imageSize.width, r.imageSize.height) > extra.maxSize * 0.95, 'not far below the limit');
      const png = readPng(out('max.png'));
      assert.deepEqual([png.width, png.height], [r.imageSize.width, r.imageSize.height]);
      const promised = await toImage({ ...options, output: out('max-async.png') });
      assert.deepEqual({ ...promised, savePath: null }, { ...r, savePath: null });
    });
  }
});

test('both passes read each line alike: lines with fan words, a one-pixel canvas', async (t) => {
  // [name, job, maxSize, the drawn bounds]
  const cases = [
    ['a move beside M107', ['M3 S1000', 'G1 F1000', 'M107 Y-100'], 0,
      { left: 0, top: -100, right: 0, bottom: 0 }],
    ['G58 beside M106', ['G10 L2 P5 X50 Y40', 'M3 S1000', 'G1 F1000 X10 Y10', 'G58 M106', 'G1 X20 Y20'], 0,
      { left: 0, top: 0, right: 70, bottom: 60 }],
    ['G21 beside M107 under maxSize', ['G20', 'M3 S1000', 'G1 F10 X1 Y1', 'G21 M107', 'G1 X100 Y400'], 2048,
      { left: 0, top: 0, right: 100, bottom: 400 }],
    ['maxSize 1', ['M3 S800', 'G1 X20 Y15 F3000', 'M5'], 1, { left: 0, top: 0, right: 20, bottom: 15 }],
  ];
  for (const [name, job, maxSize, bounds] of cases) {
    await t.test(name, () => {
      const input = writeJob(dir, `passes-${cases.findIndex((c) => c[0] === name)}.nc`, job);
      const output = out('passes.png');
      const r = callInChild(JSON.stringify({ input, output, dialect: 'grbl', fit: true, maxSize }));
      assert.equal(r.value.success, true, JSON.stringify(r.value));
      assert.equal(r.stderr, '', 'no warning and no clip error');
      assert.deepEqual(r.value.bounds, bounds);
      const { width, height } = r.value.imageSize;
      if (maxSize > 0) assert.ok(Math.max(width, height) <= maxSize, `${width} x ${height}`);
      // The crop of those bounds: 0.8 units of slack on each side at the
      // density, and its last pixel; at one pixel the whole canvas.
      const side = (extent) => Math.ceil((extent + 5.8) * r.value.density) - Math.ceil(4.2 * r.value.density) + 1;
      if (maxSize !== 1) assert.deepEqual([width, height], [side(bounds.right - bounds.left), side(bounds.bottom - bounds.top)]);
      else assert.deepEqual([width, height], [1, 1]);
      const png = readPng(output);
      assert.deepEqual([png.width, png.height], [width, height]);
    });
  }
});

test('maxSize with a header of the job limits that canvas too', () => {
  const job = writeJob(dir, 'headed.gcode', [header({ renderSize: { x: 0, y: 0, w: 400, h: 100 }, powerFactor: 1 }),
    'G90', 'G0 X10 Y10', 'G1 X390 Y90 S900 F3000']);
  const r = toImageSync({ input: job, output: out('headed.png'), maxSize: 1000 });
  assert.equal(r.success, true);
  assert.ok(r.density < 10 && r.imageSize.width <= 1000 && r.imageSize.width > 950, JSON.stringify(r));
  const whole = toImageSync({ input: job, output: out('headed-whole.png'), maxSize: 1000, clipImage: false });
  assert.deepEqual(whole.imageSize.width <= 1000 && whole.imageSize.width > 950, true, JSON.stringify(whole));
});

// Writes the job into a FIFO from another process while the call reads it;
// stop() ends a writer that no reader came for.
function throughFifo(name, job) {
  const fifo = out(name);
  spawnSync('mkfifo', [fifo]);
  const writer = spawn('sh', ['-c', 'exec cat "$0" > "$1"', job, fifo], { stdio: 'ignore' });
  const done = new Promise((resolve) => writer.on('exit', resolve));
  return { fifo, done, stop: () => { if (writer.exitCode === null && writer.signalCode === null) writer.kill('SIGKILL'); return done; } };
}

test('a job from a FIFO is copied while it is read once, and the picture is the file\'s', async () => {
  const want = toImageSync({ input: frame, output: out('from-file.png'), dialect: 'grbl', fit: true });
  for (const call of ['sync', 'async']) {
    const { fifo, done, stop } = throughFifo(`job-${call}.fifo`, frame);
    const options = { input: fifo, output: out(`from-fifo-${call}.png`), dialect: 'grbl', fit: true, maxSize: 2048 };
    let got;
    try {
      got = call === 'sync' ? callInChild(JSON.stringify(options)).value : await toImage(options);
      await done;
    } finally {
      await stop();
    }
    assert.deepEqual({ ...got, savePath: null }, { ...want, savePath: null }, call);
    assert.ok(fs.readFileSync(out(`from-fifo-${call}.png`)).equals(fs.readFileSync(out('from-file.png'))), call);
  }
});

test('a pipe that cannot be copied is refused, never drawn blank', async () => {
  const { fifo, done, stop } = throughFifo('refused.fifo', frame);
  const options = { input: fifo, output: out('refused.png'), dialect: 'grbl', fit: true };
  let r;
  try {
    r = callInChild(JSON.stringify(options), { env: { ...process.env, TMPDIR: out('no-such-folder') } });
    await done;
  } finally {
    await stop();
  }
  assert.deepEqual(r.value, { success: false, message: 'Error: input cannot be read twice' });
  assert.match(r.stderr, /^Error: the job comes from a pipe and is read twice, but no temporary copy of it can be made in .*no-such-folder: No such file or directory$/m);
  assert.equal(fs.existsSync(out('refused.png')), false);
});

// How the two passes share the fraction is the core's test; here, what any
// machine shows: reports on the way (at most one per 100 ms, so a fast run
// may make none) never fall and stay below 1, and the last one is 1.
test('onProgress rises from 0 to 1 across both passes', async () => {
  const lines = ['M3 S500', 'G1 F3000'];
  for (let i = 0; i < 400000; i++) lines.push(`G1 X${i % 101} Y${(i * 7) % 89}`);
  const big = writeJob(dir, 'big.nc', lines);
  const seen = [];
  const r = await toImage({ input: big, output: out('big.png'), dialect: 'grbl', fit: true, fastPng: true },
    (fraction) => seen.push(fraction));
  assert.equal(r.success, true);
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i] >= seen[i - 1], `fell from ${seen[i - 1]} to ${seen[i]}`);
  for (const f of seen.slice(0, -1)) assert.ok(f >= 0 && f < 1, `a report of ${f} before the end`);
  assert.equal(seen.at(-1), 1);
});
