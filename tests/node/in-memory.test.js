'use strict';
// Jobs in memory and pictures in memory: the `job` option, toBufferSync and
// toBuffer against toImageSync reading and writing files.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { ROOT, addon, tempDir, writeJob, header, job, TYPICAL_JOB } = require('./helpers/common');
const { runScript, howItEnded } = require('./helpers/child');

const { toImageSync, toImage, toBufferSync, toBuffer } = addon();
const dir = tempDir('in-memory');
const CORPUS = path.resolve(ROOT, '..', 'shared', 'corpus', 'real');

// A native job with CRLF line ends, a comment of non-ASCII text, an empty
// line and a last line without its line feed.
const MIXED = job(TYPICAL_JOB, '\r\n') + '; Ω µm\r\n\r\nG1 X30 Y25 S800';

// A grbl job, read twice (the first pass finds the power scale): a photo of
// the corpus (CRLF, over 1 MiB, so drawn on a second thread) where it is at
// hand, else a small one.
const GRBL_FILE = path.join(CORPUS, 'lasergrbl-photo-diagonal-crlf.nc');
const GRBL = fs.existsSync(GRBL_FILE)
  ? fs.readFileSync(GRBL_FILE)
  : Buffer.from(job(['G21 G90', 'M4 S0', 'G0 X5 Y5', 'G1 X25 Y5 S600 F1200', 'G2 X25 Y25 I0 J10', 'M5']));

// A canvas for jobs without a header of their own.
const CANVAS = { renderSize: { x: -10, y: -10, w: 120, h: 120 }, powerFactor: 1 };

// A serpentine of burned segments, large enough to report progress.
function serpentine(count) {
  const lines = [header({ renderSize: { x: 0, y: 0, w: 50, h: 50 }, powerFactor: 1 }), 'G90', 'G0 X0 Y0', 'G1 F6000 S700'];
  for (let i = 0; i < count; i++) {
    const row = Math.floor(i / 50);
    const k = (i % 50) + 1;
    lines.push(`G1 X${row % 2 ? 50 - k : k} Y${((row * 50) / Math.ceil(count / 50)).toFixed(4)}`);
  }
  return job(lines);
}
const LARGE = serpentine(300000);

// The bytes of a job in each form the `job` option takes.
const FORMS = {
  'a Buffer': (bytes) => bytes,
  'a string': (bytes) => bytes.toString('utf8'),
  'a Uint8Array inside a larger buffer': (bytes) => {
    const whole = new Uint8Array(bytes.length + 7);
    whole.set(bytes, 3);
    return whole.subarray(3, 3 + bytes.length);
  },
  'a DataView': (bytes) => new DataView(Uint8Array.from(bytes).buffer),
  'an ArrayBuffer': (bytes) => Uint8Array.from(bytes).buffer,
};

function settled(promise) {
  return promise.then((value) => ({ value }), (error) => ({ error }));
}

test('a job as a path, as bytes or as a string gives the PNG bytes and result of toImageSync writing a file', async (t) => {
  const cases = [
    ['native, CRLF and a last line without a feed', Buffer.from(MIXED), {}],
    ['native, fast PNG', Buffer.from(MIXED), { fastPng: true }],
    ['native, fitted (read twice)', Buffer.from(MIXED), { fit: true }],
    ['native, large enough to be cut into words on several threads', Buffer.from(LARGE), {}],
    ['grbl (read twice)', GRBL, { dialect: 'grbl', fit: true }],
    ['grbl with a header, firmware timing', GRBL, { dialect: 'grbl', timing: 'firmware', header: CANVAS }],
  ];
  for (const [name, bytes, options] of cases) {
    await t.test(name, async () => {
      const input = writeJob(dir, 'job.gcode', bytes);
      const output = path.join(dir, 'reference.png');
      const reference = toImageSync({ input, output, ...options });
      assert.equal(reference.success, true, JSON.stringify(reference));
      const png = fs.readFileSync(output);
      const inMemory = { ...reference, savePath: '' };

      const fromPath = toBufferSync({ input, ...options });
      assert.deepEqual(fromPath.result, inMemory);
      assert.ok(fromPath.png.equals(png), 'a path: the same PNG bytes');
      for (const [form, make] of Object.entries(FORMS)) {
        const sync = toBufferSync({ job: make(bytes), ...options });
        assert.deepEqual(sync.result, inMemory, `${form}: toBufferSync's result`);
        assert.ok(Buffer.isBuffer(sync.png) && sync.png.equals(png), `${form}: toBufferSync's PNG`);
        const later = await toBuffer({ job: make(bytes), ...options });
        assert.deepEqual(later.result, inMemory, `${form}: toBuffer's result`);
        assert.ok(later.png.equals(png), `${form}: toBuffer's PNG`);
        // And the job in memory with a file written.
        const written = path.join(dir, 'written.png');
        assert.deepEqual(toImageSync({ job: make(bytes), output: written, ...options }), { ...reference, savePath: written });
        assert.ok(fs.readFileSync(written).equals(png), `${form}: toImageSync's file`);
        assert.deepEqual(await toImage({ job: make(bytes), output: written, ...options }), { ...reference, savePath: written });
      }
    });
  }
});

test('no file is made: not the picture, not a copy of a job read twice', () => {
  // A folder of its own as the working folder and as TMPDIR, where a job
  // read twice from a pipe would be copied.
  const empty = fs.mkdtempSync(path.join(dir, 'empty-'));
  const script = `
    const fs = require('fs');
    const { toBufferSync, toBuffer } = require(${JSON.stringify(ROOT)});
    const job = ${JSON.stringify(MIXED)};
    const grbl = fs.readFileSync(${JSON.stringify(path.join(dir, 'grbl.gcode'))});
    (async () => {
      const made = [toBufferSync({ job }), toBufferSync({ job: grbl, dialect: 'grbl', fit: true }),
        await toBuffer({ job }), await toBuffer({ job: grbl, dialect: 'grbl', fit: true })];
      fs.writeSync(3, JSON.stringify([made.map((m) => m.result.success && m.png.length > 0), fs.readdirSync('.')]));
    })();
  `;
  fs.writeFileSync(path.join(dir, 'grbl.gcode'), GRBL);
  fs.writeFileSync(path.join(dir, 'no-file.js'), script);
  const r = spawnSync(process.execPath, [path.join(dir, 'no-file.js')], {
    cwd: empty, env: { ...process.env, TMPDIR: empty }, stdio: ['ignore', 'pipe', 'pipe', 'pipe'], timeout: 60000,
  });
  assert.equal(r.status, 0, r.stderr.toString());
  assert.deepEqual(JSON.parse(r.output[3].toString()), [[true, true, true, true], []]);
  assert.deepEqual(fs.readdirSync(empty), []);
});

test('the caller\'s mistakes are TypeErrors; a missing job and a failed run come back as values', async (t) => {
  const input = writeJob(dir, 'typical.gcode', TYPICAL_JOB);
  const thrown = [
    ['both input and job', { input, job: 'G1 X1\n' }, /either as input \(a path\) or as job \(its bytes\), not both/],
    ['an output for a call that writes none', { job: 'G1 X1\n', output: 'x.png' }, /writes no file, so it takes no output option/],
    ['a job that is a number', { job: 5 }, /job option must be a Buffer, a typed array, an ArrayBuffer or a string/],
    ['a job that is a plain object', { job: { length: 3 } }, /job option must be/],
  ];
  for (const [name, options, message] of thrown) {
    await t.test(name, async () => {
      assert.throws(() => toBufferSync(options), { name: 'TypeError', message });
      const { error } = await settled(toBuffer(options));
      assert.ok(error instanceof TypeError && message.test(error.message), String(error));
      if (!options.output) {
        const withOutput = { ...options, output: path.join(dir, 'refused.png') };
        assert.throws(() => toImageSync(withOutput), { name: 'TypeError', message });
        assert.equal(fs.existsSync(withOutput.output), false);
      }
    });
  }

  await t.test('neither input nor job: the bare text, as toImageSync gives it', async () => {
    for (const options of [{}, { job: undefined }, { job: null }]) {
      assert.equal(toBufferSync(options), 'Error: requires an input filename');
      assert.equal(await toBuffer(options), 'Error: requires an input filename');
      assert.equal(toImageSync({ ...options, output: 'x.png' }), 'Error: requires an input filename');
    }
  });

  await t.test('a job of null or undefined is no job: input is read', () => {
    const got = toBufferSync({ input, job: null });
    assert.equal(got.result.success, true);
    assert.equal(got.result.totalLines, TYPICAL_JOB.length);
  });

  const failures = [
    ['a missing job file', { input: path.join(dir, 'missing.gcode') }, { success: false, message: 'Error: input file not found' }],
    ['an empty job: no canvas, no picture', { job: '' }, { success: false, message: 'Failed to save image' }],
    ['an empty Buffer', { job: Buffer.alloc(0) }, { success: false, message: 'Failed to save image' }],
  ];
  for (const [name, options, result] of failures) {
    await t.test(name, async () => {
      assert.deepEqual(toBufferSync(options), { png: null, result });
      assert.deepEqual(await toBuffer(options), { png: null, result });
    });
  }

  await t.test('the bounds pass makes no picture: png is null', () => {
    const got = toBufferSync({ job: MIXED, fastDetectBounds: true });
    assert.equal(got.png, null);
    assert.equal(got.result.success, true);
    assert.equal(got.result.fastDetectBounds, true);
  });
});

test('toBuffer reports progress up to 1 across the bytes of its job, and ends before the promise', async () => {
  const reports = [];
  let settledYet = false;
  const got = await toBuffer({ job: LARGE, dialect: 'native' }, (fraction, lines) => {
    assert.equal(settledYet, false, 'no report after the promise has settled');
    reports.push([fraction, lines]);
  });
  settledYet = true;
  assert.equal(got.result.success, true);
  assert.deepEqual(reports.at(-1), [1, got.result.totalLines]);
  for (const [i, [fraction, lines]] of reports.slice(0, -1).entries()) {
    assert.ok(fraction > 0 && fraction < 1 && lines > 0, `report ${i}: ${fraction} ${lines}`);
  }
  assert.ok(got.png.equals(toBufferSync({ job: LARGE }).png));
});

test('toBuffer is stopped by its signal, and one that has fired reads nothing', async (t) => {
  await t.test('aborted while it waits for a pool thread', () => {
    // The one pool thread reads a job that cannot end until the child lets
    // it, so the call in memory is still queued when its signal fires.
    const jobFile = path.join(dir, 'in-memory.gcode');
    fs.writeFileSync(jobFile, LARGE);
    const r = runScript(`
      const fs = require('fs');
      const { toImage, toBuffer } = require(ROOT);
      const { holdJob } = require(${JSON.stringify(require.resolve('./helpers/held-job'))});
      const held = holdJob(${JSON.stringify(path.join(dir, 'held.fifo'))}, 'G90\\n');
      (async () => {
        try {
          const holding = toImage({ input: held.file, output: ${JSON.stringify(path.join(dir, 'held.png'))} });
          await held.whenOpened();
          const c = new AbortController();
          const reports = [];
          const call = toBuffer({ job: fs.readFileSync(${JSON.stringify(jobFile)}) },
            { signal: c.signal, onProgress: (f) => reports.push(f) });
          c.abort('enough');
          const got = await call.then((v) => ({ value: v }), (e) => ({ name: e.name, cause: e.cause }));
          held.release();
          await holding;
          report({ got, reports });
        } finally {
          held.release();
        }
      })();
    `, { env: { UV_THREADPOOL_SIZE: '1' } });
    assert.equal(r.status, 0, howItEnded(r));
    assert.deepEqual(r.reports, [{ got: { name: 'AbortError', cause: 'enough' }, reports: [] }]);
  });

  await t.test('a signal that has fired', async () => {
    let read = 0;
    const options = new Proxy({ job: LARGE }, { get(o, key) { read++; return o[key]; } });
    const { error } = await settled(toBuffer(options, { signal: AbortSignal.abort() }));
    assert.equal(error.name, 'AbortError');
    assert.equal(read, 0, 'no option was read');
  });
});

test('bytes taken away from the caller during a run are still read whole', async (t) => {
  const want = toBufferSync({ job: LARGE });
  await t.test('an ArrayBuffer transferred away', async () => {
    const bytes = new TextEncoder().encode(LARGE);
    const pending = toBuffer({ job: bytes });
    // Detaches the caller's buffer; the run still holds the memory.
    structuredClone(bytes.buffer, { transfer: [bytes.buffer] });
    assert.equal(bytes.byteLength, 0);
    const got = await pending;
    assert.deepEqual(got.result, want.result);
    assert.ok(got.png.equals(want.png));
  });
  await t.test('a resizable ArrayBuffer shrunk', async () => {
    const encoded = new TextEncoder().encode(LARGE);
    const buffer = new ArrayBuffer(encoded.length, { maxByteLength: encoded.length * 2 });
    new Uint8Array(buffer).set(encoded);
    const pending = toBuffer({ job: buffer });
    buffer.resize(0);
    const got = await pending;
    assert.deepEqual(got.result, want.result);
    assert.ok(got.png.equals(want.png));
  });
});
