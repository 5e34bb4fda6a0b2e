'use strict';
// toImage with an AbortSignal, and what ends running calls otherwise: a
// FIFO that no writer opens, process.exit with calls running and queued.
// Every case runs in a process of its own with a time limit: a call that
// does not stop holds a pool thread, and the process with it, for minutes.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, writeJob, TYPICAL_JOB } = require('./helpers/common');
const { runScript, howItEnded, SLOW_STROKE, writeSlowJob } = require('./helpers/child');

const dir = tempDir('cancel');
const typical = writeJob(dir, 'typical.gcode', TYPICAL_JOB);
const slow = writeSlowJob(dir);

function fifo(name) {
  const file = path.join(dir, name);
  execFileSync('mkfifo', [file]);
  return file;
}

// Runs an async body in a child with toImage loaded; the body reports what
// it saw. Fails the test when the child crashes or hangs.
function inChild(body, { timeout = 20000, env } = {}) {
  const r = runScript(`
    const { toImage, toImageSync } = require(ROOT);
    const fs = require('fs');
    const { getEventListeners } = require('events');
    const settled = (p) => p.then((value) => ({ value }), (error) => ({ error: {
      name: error && error.name, message: error && error.message, code: error && error.code,
      isDOMException: error instanceof DOMException, cause: error && error.cause } }));
    (async () => { ${body} })().catch((e) => { report({ failed: String(e && e.stack) }); process.exitCode = 1; });
  `, { timeout, env });
  assert.equal(r.status, 0, `${howItEnded(r)}; reports: ${JSON.stringify(r.reports)}`);
  return r;
}

const ABORT_ERROR = {
  name: 'AbortError', message: 'The operation was aborted', code: 20, isDOMException: true,
};

test('a signal that has fired: the call rejects at once and reads nothing', () => {
  const out = path.join(dir, 'pre.png');
  const r = inChild(`
    const c = new AbortController();
    c.abort('stopped by the user');
    let read = false, progress = 0;
    const options = { input: ${JSON.stringify(typical)}, get output() { read = true; return ${JSON.stringify(out)}; } };
    report({ got: await settled(toImage(options, { signal: c.signal, onProgress: () => progress++ })), read, progress,
      listeners: getEventListeners(c.signal, 'abort').length });
  `);
  assert.deepEqual(r.reports, [{
    got: { error: { ...ABORT_ERROR, cause: 'stopped by the user' } }, read: false, progress: 0, listeners: 0,
  }]);
  assert.equal(r.stdout, '', 'nothing is printed: not even the "input file" line');
  assert.equal(fs.existsSync(out), false);
});

test('an abort mid-render stops the call at once, writes nothing and keeps the earlier file', async (t) => {
  const cases = [
    ['with onProgress', 'onProgress: (f, n) => progress.push([f, n])'],
    ['without onProgress', ''],
  ];
  for (const [name, progressOption] of cases) {
    await t.test(name, () => {
      const sub = fs.mkdtempSync(path.join(dir, 'mid-'));
      const out = path.join(sub, 'out.png');
      fs.writeFileSync(out, 'the earlier picture');
      const r = inChild(`
        const c = new AbortController();
        const progress = [];
        const call = toImage({ input: ${JSON.stringify(slow)}, output: ${JSON.stringify(out)}, strokeWidth: ${SLOW_STROKE} },
          { signal: c.signal, ${progressOption} });
        await new Promise((resolve) => setTimeout(resolve, 300));
        const reason = new Error('enough');
        const abortedAt = Date.now();
        c.abort(reason);
        const got = await settled(call);
        report({ got: { ...got, error: { ...got.error, cause: got.error && got.error.cause === reason } },
          ms: Date.now() - abortedAt, ends: progress.filter(([f]) => f === 1).length,
          listeners: getEventListeners(c.signal, 'abort').length });
      `);
      const [{ got, ms, ends, listeners }] = r.reports;
      assert.deepEqual(got, { error: { ...ABORT_ERROR, cause: true } }, 'an AbortError whose cause is the reason');
      // The whole render takes minutes.
      assert.ok(ms < 1500, `the call settled ${ms} ms after the abort`);
      assert.equal(ends, 0, 'no final onProgress(1, lines) for a render that did not finish');
      assert.equal(listeners, 0, 'the call takes its listener off the signal');
      assert.equal(fs.readFileSync(out, 'latin1'), 'the earlier picture');
      assert.deepEqual(fs.readdirSync(sub), ['out.png'], 'no temporary file is left');
    });
  }
});

test('an abort once the picture is in place changes nothing', () => {
  const out = path.join(dir, 'late.png');
  const r = inChild(`
    const c = new AbortController();
    // The final report comes after the picture is written: aborting there,
    // or after the promise settled, is too late to matter.
    const got = await settled(toImage({ input: ${JSON.stringify(typical)}, output: ${JSON.stringify(out)} },
      { signal: c.signal, onProgress: (f) => { if (f === 1) c.abort(); } }));
    const again = new AbortController();
    const second = await settled(toImage({ input: ${JSON.stringify(typical)}, output: ${JSON.stringify(out)} }, { signal: again.signal }));
    again.abort();
    await new Promise((resolve) => setTimeout(resolve, 50));
    report({ first: got.value && got.value.success, second: second.value && second.value.success,
      listeners: getEventListeners(again.signal, 'abort').length, same: JSON.stringify(got.value) === JSON.stringify(toImageSync({ input: ${JSON.stringify(typical)}, output: ${JSON.stringify(out)} })) });
  `);
  assert.deepEqual(r.reports, [{ first: true, second: true, listeners: 0, same: true }]);
  assert.ok(fs.existsSync(out));
});

test('the second argument: an onProgress function or { signal, onProgress }, else a TypeError', () => {
  const r = inChild(`
    const out = ${JSON.stringify(path.join(dir, 'kinds.png'))};
    const options = { input: ${JSON.stringify(typical)}, output: out };
    const cases = {
      'a string': 'progress',
      'a number': 5,
      'a signal that is a plain object': { signal: {} },
      'a signal that is a number': { signal: 1 },
      'onProgress that is not a function': { onProgress: 'x' },
    };
    const refused = {};
    for (const [name, second] of Object.entries(cases)) {
      const got = await settled(toImage(options, second));
      refused[name] = got.error && got.error.name;
    }
    let reports = 0;
    const fine = [
      await settled(toImage(options, { onProgress: () => reports++ })),
      await settled(toImage(options, { signal: new AbortController().signal })),
      await settled(toImage(options, { signal: undefined, onProgress: undefined })),
      await settled(toImage(options, null)),
    ].map((g) => g.value && g.value.success);
    report({ refused, fine, reports });
  `);
  const [{ refused, fine, reports }] = r.reports;
  for (const [name, kind] of Object.entries(refused)) assert.equal(kind, 'TypeError', name);
  assert.equal(Object.keys(refused).length, 5);
  assert.deepEqual(fine, [true, true, true, true]);
  assert.equal(reports, 1, 'the object form calls onProgress too');
});

test('a FIFO that no writer opens: an abort ends the call, process.exit ends the process', async (t) => {
  // A device that never ends is read until the abort too (random bytes:
  // short lines of nonsense, so that no line grows without end).
  for (const [name, input] of [['abort', fifo('abort.fifo')], ['abort, a device', '/dev/urandom']]) {
    await t.test(name, () => {
      const r = inChild(`
        const c = new AbortController();
        const call = toImage({ input: ${JSON.stringify(input)}, output: ${JSON.stringify(path.join(dir, 'fifo.png'))} }, { signal: c.signal });
        await new Promise((resolve) => setTimeout(resolve, 200));
        const abortedAt = Date.now();
        c.abort();
        const got = await settled(call);
        report({ name: got.error && got.error.name, ms: Date.now() - abortedAt });
      `);
      const [{ name: error, ms }] = r.reports;
      assert.equal(error, 'AbortError');
      assert.ok(ms < 1000, `the call settled ${ms} ms after the abort`);
    });
  }
  await t.test('process.exit', () => {
    const input = fifo('exit.fifo');
    const r = inChild(`
      for (let i = 0; i < 6; i++) toImage({ input: ${JSON.stringify(input)}, output: ${JSON.stringify(path.join(dir, 'fifo-exit.png'))} });
      await new Promise((resolve) => setTimeout(resolve, 200));
      report({ exiting: true });
      process.exit(0);
    `, { timeout: 10000 });
    assert.deepEqual(r.reports, [{ exiting: true }]);
    assert.ok(r.ms < 5000, `the process took ${r.ms} ms`);
  });
});

test('process.exit with 100 calls running and queued returns promptly', () => {
  const r = inChild(`
    for (let i = 0; i < 100; i++) {
      toImage({ input: ${JSON.stringify(slow)}, output: ${JSON.stringify(path.join(dir, 'many'))} + i + '.png', strokeWidth: ${SLOW_STROKE} });
    }
    await new Promise((resolve) => setTimeout(resolve, 300));
    report({ exitAt: Date.now() });
    process.exit(0);
  `, { timeout: 20000 });
  const exited = Date.now();
  assert.equal(r.reports.length, 1);
  assert.ok(exited - r.reports[0].exitAt < 3000, `process.exit took ${exited - r.reports[0].exitAt} ms`);
  assert.deepEqual(fs.readdirSync(dir).filter((f) => f.startsWith('many')), [], 'no call wrote its picture');
});

test('an aborted call waiting for a pool thread rejects at once', () => {
  // Both pool threads wait on a FIFO; the third call queues behind them.
  const input = fifo('busy.fifo');
  const r = inChild(`
    const stuck = new AbortController();
    const busy = [1, 2].map(() => toImage({ input: ${JSON.stringify(input)}, output: ${JSON.stringify(path.join(dir, 'busy.png'))} }, { signal: stuck.signal }));
    const c = new AbortController();
    const queued = toImage({ input: ${JSON.stringify(typical)}, output: ${JSON.stringify(path.join(dir, 'queued.png'))} }, { signal: c.signal });
    await new Promise((resolve) => setTimeout(resolve, 200));
    const abortedAt = Date.now();
    c.abort();
    const got = await settled(queued);
    const ms = Date.now() - abortedAt;
    stuck.abort();
    const rest = await Promise.all(busy.map(settled));
    report({ name: got.error && got.error.name, ms, rest: rest.map((g) => g.error && g.error.name) });
  `, { env: { UV_THREADPOOL_SIZE: '2' } });
  const [{ name, ms, rest }] = r.reports;
  assert.equal(name, 'AbortError');
  assert.ok(ms < 500, `the queued call settled ${ms} ms after the abort`);
  assert.deepEqual(rest, ['AbortError', 'AbortError']);
  assert.equal(fs.existsSync(path.join(dir, 'queued.png')), false);
});
