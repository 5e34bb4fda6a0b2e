'use strict';
// toImage: the same run as toImageSync on the thread pool, with progress
// reports on the main thread and the outcome as a promise.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, addon, tempDir, writeJob, header, job, TYPICAL_JOB } = require('./helpers/common');
const { holdJob } = require('./helpers/held-job');

const { toImage, toImageSync } = addon();
const dir = tempDir('async');

// A serpentine of short burned segments over a 50 x 50 area: `count` motion
// lines, each 1 unit (10 pixels) long, so the run takes a noticeable time
// without drawing much.
function serpentine(count) {
  const perRow = 50;
  const rows = Math.ceil(count / perRow);
  const lines = [header({ renderSize: { x: 0, y: 0, w: 50, h: 50 }, powerFactor: 1 }), 'G90', 'G0 X0 Y0', 'G1 F6000 S700'];
  for (let i = 0; i < count; i++) {
    const row = Math.floor(i / perRow);
    const k = (i % perRow) + 1;
    const x = row % 2 ? perRow - k : k;
    lines.push(`G1 X${x} Y${((row * 50) / rows).toFixed(4)}`);
  }
  return lines;
}

const large = writeJob(dir, 'large.gcode', serpentine(300000));
const medium = writeJob(dir, 'medium.gcode', serpentine(40000));
const typical = writeJob(dir, 'typical.gcode', TYPICAL_JOB);

test('the event loop keeps running while a call waits for the rest of its job', async () => {
  // The job comes through a FIFO this test holds open: the call cannot end
  // before release(), and a call that held the main thread would never see
  // the rest, since this thread writes it.
  const held = holdJob(path.join(dir, 'held.fifo'), job(TYPICAL_JOB.slice(0, 3)));
  let timer;
  try {
    let settled = false;
    const pending = toImage({ input: held.file, output: path.join(dir, 'held.png') }).finally(() => { settled = true; });
    let ticks = 0;
    timer = setInterval(() => ticks++, 1);
    await held.whenOpened();
    while (ticks < 3) await new Promise((resolve) => setTimeout(resolve, 1));
    assert.equal(settled, false, 'the call cannot have ended: its job is not all written');
    held.release(job(TYPICAL_JOB.slice(3)));
    const result = await pending;
    assert.equal(result.success, true);
    assert.equal(result.totalLines, TYPICAL_JOB.length);
    assert.deepEqual(result, { ...toImageSync({ input: typical, output: path.join(dir, 'held-sync.png') }), savePath: path.join(dir, 'held.png') });
  } finally {
    clearInterval(timer);
    held.release();
  }
});

test('progress rises to 1, at most about ten times a second, and ends before the promise', async () => {
  const calls = [];
  const started = process.hrtime.bigint();
  let resolvedAt = null;
  const result = await toImage({ input: large, output: path.join(dir, 'large-progress.png') }, (fraction, lines) => {
    assert.equal(resolvedAt, null, 'no progress after the promise has settled');
    calls.push({ fraction, lines, at: Number(process.hrtime.bigint() - started) / 1e6 });
  });
  resolvedAt = Number(process.hrtime.bigint() - started) / 1e6;

  assert.ok(calls.length >= 1);
  const last = calls[calls.length - 1];
  assert.deepEqual([last.fraction, last.lines], [1, result.totalLines], 'the last report is (1, all lines)');
  const before = calls.slice(0, -1);
  for (const [i, c] of before.entries()) {
    assert.ok(c.fraction > 0 && c.fraction < 1, `report ${i}: fraction ${c.fraction}`);
    assert.ok(Number.isInteger(c.lines) && c.lines > 0 && c.lines < result.totalLines, `report ${i}: lines ${c.lines}`);
    if (i > 0) {
      assert.ok(c.fraction > before[i - 1].fraction, 'fractions rise');
      assert.ok(c.lines > before[i - 1].lines, 'line counts rise');
    }
  }
  // One report per 100 ms at most, besides the last one.
  assert.ok(before.length <= Math.floor(resolvedAt / 100) + 1, `${before.length} reports in ${resolvedAt} ms`);
  // Each report stands for the share of the file read: the byte share and
  // the line share of this evenly made job agree to within a few percent.
  for (const c of before) assert.ok(Math.abs(c.fraction - c.lines / result.totalLines) < 0.05, JSON.stringify(c));
});

test('a run that never reads a line still ends with one report of 1', async () => {
  const seen = [];
  const r = await toImage({ input: path.join(dir, 'no-such.gcode'), output: path.join(dir, 'x.png') }, (...args) => seen.push(args));
  assert.deepEqual(r, { success: false, message: 'Error: input file not found' });
  assert.deepEqual(seen, [[1, 0]]);
});

test('eight calls at once give what eight calls in a row give, byte for byte', async () => {
  const badHeader = writeJob(dir, 'bad-header.gcode', [...TYPICAL_JOB.slice(0, 2), '# {"rm": true}', ...TYPICAL_JOB.slice(2)]);
  const noHeader = writeJob(dir, 'no-header.gcode', TYPICAL_JOB.slice(1));
  const calls = [
    { input: typical },
    { input: medium, density: 5 },
    { input: typical, drawPointMode: 0, strokeWidth: 0.3, clipMargin: 3 },
    { input: badHeader, sharpThreshold: 0.4 },
    { input: medium, fastDetectBounds: true },
    { input: path.join(dir, 'missing.gcode') },
    { input: noHeader },
    { input: noHeader, header: { renderSize: { x: 0, y: 0, w: 30, h: 30 }, powerFactor: 1 }, clipImage: false },
  ];
  const out = (kind, i) => path.join(dir, `eight-${kind}-${i}.png`);
  const sync = calls.map((c, i) => toImageSync({ ...c, output: out('sync', i) }));
  const lastProgress = calls.map(() => null);
  const async = await Promise.all(calls.map((c, i) => toImage({ ...c, output: out('async', i) }, (f, n) => { lastProgress[i] = [f, n]; })));

  for (const [i, s] of sync.entries()) {
    const a = async[i];
    if (s.success) {
      assert.equal(a.savePath, out('async', i));
      assert.deepEqual({ ...a, savePath: null }, { ...s, savePath: null }, `call ${i}`);
    } else {
      assert.deepEqual(a, s, `call ${i}`);
    }
    const lines = fs.existsSync(calls[i].input) ? fs.readFileSync(calls[i].input, 'latin1').split('\n').filter(Boolean).length : 0;
    assert.deepEqual(lastProgress[i], [1, lines], `call ${i}: its own last report`);
    const written = fs.existsSync(out('sync', i));
    assert.equal(fs.existsSync(out('async', i)), written, `call ${i}: a picture written by one only`);
    if (written) assert.ok(fs.readFileSync(out('async', i)).equals(fs.readFileSync(out('sync', i))), `call ${i}: the PNG files differ`);
  }
  // The set covers every kind of outcome.
  assert.deepEqual(sync.map((r) => (r.success ? (r.fastDetectBounds ? 'bounds' : 'ok') : r.message)),
    ['ok', 'ok', 'ok', 'ok', 'bounds', 'Error: input file not found', 'Failed to save image', 'ok']);
});

test('the same options give the same value and the same kinds of outcome as the sync call', async (t) => {
  const out = path.join(dir, 'kinds.png');
  const cases = [
    ['no argument', []],
    ['null', [null]],
    ['only output', [{ output: out }]],
    ['only input', [{ input: typical }]],
    ['a number', [5]],
    ['conversions', [{ input: typical, output: out, density: '20', drawPointMode: 2.9, clipImage: 0 }]],
  ];
  for (const [name, args] of cases) {
    await t.test(name, async () => {
      const want = toImageSync(...args);
      const got = await toImage(...args);
      assert.deepEqual(got, want);
      if (typeof want === 'object') assert.deepEqual(Object.keys(got), Object.keys(want));
    });
  }
});

test('errors of the caller reject the promise; nothing is thrown', async (t) => {
  const output = path.join(dir, 'reject.png');
  class Boom extends Error {}
  const cases = [
    ['a getter that throws', () => [{ input: typical, get output() { throw new Boom('getter'); } }], Boom],
    ['a number option whose conversion throws', () => [{ input: typical, output, density: { valueOf() { throw new Boom('valueOf'); } } }], Boom],
    ['a Symbol as a path', () => [{ input: Symbol('x'), output }], TypeError],
    ['onProgress that is not a function', () => [{ input: typical, output }, 'progress'], TypeError],
    ['a header that is a number', () => [{ input: typical, output, header: 5 }], TypeError],
  ];
  for (const [name, make, kind] of cases) {
    await t.test(name, async () => {
      let promise;
      assert.doesNotThrow(() => { promise = toImage(...make()); });
      assert.ok(promise instanceof Promise);
      await assert.rejects(promise, kind);
    });
  }
  assert.equal(fs.existsSync(output), false, 'a rejected call renders nothing');
});

test('an onProgress that throws is called no more and rejects the promise once the run is over', async () => {
  const output = path.join(dir, 'throwing-progress.png');
  let calls = 0;
  const failure = new Error('from onProgress');
  await assert.rejects(toImage({ input: large, output }, () => { calls++; throw failure; }), (e) => e === failure);
  assert.equal(calls, 1);
  assert.ok(fs.existsSync(output), 'the run itself went to its end');
});

// One call in a fresh node process; its standard output and error.
function linesOf(call, options) {
  const script = `
    const { toImage, toImageSync } = require(${JSON.stringify(ROOT)});
    const options = ${JSON.stringify(options)};
    ${call === 'sync' ? 'toImageSync(options);' : 'toImage(options).then(() => {});'}
  `;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'latin1', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  return { stdout: r.stdout, stderr: r.stderr };
}

test('the async call prints the same lines as the sync call', async (t) => {
  const noisy = writeJob(dir, 'noisy.gcode', [
    header({ renderSize: { x: 0, y: 0, w: 10, h: 10 }, powerFactor: 1 }),
    '# {"offset": 5}',
    'G90',
    'G1 X4 Y3 S1000 F600',
  ]);
  const cases = [
    ['a run with errors and warnings', { input: noisy, output: path.join(dir, 'noisy.png') }],
    ['verbose', { input: typical, output: path.join(dir, 'verbose.png'), verbose: true }],
    ['a missing file', { input: path.join(dir, 'absent.gcode'), output: path.join(dir, 'absent.png') }],
    ['a missing key', { input: typical }],
  ];
  for (const [name, options] of cases) {
    await t.test(name, () => {
      const want = linesOf('sync', options);
      assert.deepEqual(linesOf('async', options), want);
    });
  }
  assert.match(linesOf('sync', cases[0][1]).stderr, /^Line 2: # \{"offset": 5\}\nError: parseConfig\(\) failed: /);
});
