'use strict';
// toImage with an AbortSignal, and what ends running calls otherwise: a
// FIFO that no writer opens, process.exit with calls running and queued.
// Every case runs in a process of its own with a time limit: a call that
// does not stop holds a pool thread, and the process with it, for good. A
// call that must still be running reads a FIFO the child holds open (see
// helpers/held-job.js), so it cannot end on its own whatever the machine.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, writeJob, job, TYPICAL_JOB } = require('./helpers/common');
const { runScript, howItEnded } = require('./helpers/child');

const dir = tempDir('cancel');
const typical = writeJob(dir, 'typical.gcode', TYPICAL_JOB);
const HEAD = job(TYPICAL_JOB.slice(0, 3));

function fifo(name) {
  const file = path.join(dir, name);
  execFileSync('mkfifo', [file]);
  return file;
}

// Runs an async body in a child with toImage loaded; the body reports what
// it saw. Fails the test when the child crashes or hangs.
function inChild(body, { timeout = 30000, env } = {}) {
  const r = runScript(`
    const { toImage, toImageSync } = require(ROOT);
    const fs = require('fs');
    const { getEventListeners } = require('events');
    const { holdJob, timesOpen, whenOpen, cheapLines, MORE_THAN_A_PIPE } = require(${JSON.stringify(require.resolve('./helpers/held-job'))});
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
        const held = holdJob(${JSON.stringify(path.join(sub, 'job.fifo'))}, ${JSON.stringify(HEAD)});
        try {
          const c = new AbortController();
          const progress = [];
          const call = toImage({ input: held.file, output: ${JSON.stringify(out)} }, { signal: c.signal, ${progressOption} });
          await held.whenOpened();
          // Returns once the call has read most of it: the run is under way.
          held.feed(cheapLines(MORE_THAN_A_PIPE));
          const reason = new Error('enough');
          c.abort(reason);
          // The job has no end while it is held: only the abort ends the call.
          const got = await settled(call);
          report({ got: { ...got, error: { ...got.error, cause: got.error && got.error.cause === reason } },
            ends: progress.filter(([f]) => f === 1).length, listeners: getEventListeners(c.signal, 'abort').length });
        } finally {
          held.release();
        }
      `);
      const [{ got, ends, listeners }] = r.reports;
      assert.deepEqual(got, { error: { ...ABORT_ERROR, cause: true } }, 'an AbortError whose cause is the reason');
      assert.equal(ends, 0, 'no final onProgress(1, lines) for a render that did not finish');
      assert.equal(listeners, 0, 'the call takes its listener off the signal');
      assert.equal(fs.readFileSync(out, 'latin1'), 'the earlier picture');
      assert.deepEqual(fs.readdirSync(sub), ['job.fifo', 'out.png'], 'no temporary file is left');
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
    // Dispatched at once: a listener left on the signal would run here.
    again.abort();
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

test('an object that acts as an AbortSignal works as one; anything else is refused before any option is read', () => {
  const r = inChild(`
    const out = ${JSON.stringify(path.join(dir, 'like.png'))};
    let read = 0;
    const options = { input: ${JSON.stringify(typical)}, get output() { read++; return out; } };
    // A signal of the caller's own making: it keeps its listeners and can fire them.
    const like = (extra = {}) => {
      const s = { aborted: false, reason: undefined, added: [], removed: 0,
        addEventListener(type, fn, opts) { s.added.push([type, typeof fn, opts && opts.once]); s.fire = () => { s.aborted = true; s.reason = 'mine'; fn(); }; },
        removeEventListener() { s.removed++; }, ...extra };
      return s;
    };
    const outcome = (g) => (g.value ? String(g.value.success) : g.error.name + ': ' + g.error.message + (g.error.cause !== undefined ? ' (' + g.error.cause + ')' : ''));
    const got = {};
    for (const [name, signal] of Object.entries({
      'without aborted': { addEventListener() {}, removeEventListener() {} },
      'without addEventListener': { aborted: false, removeEventListener() {} },
      'an addEventListener that is no function': { aborted: false, addEventListener: 5 },
      'a function': Object.assign(() => {}, { addEventListener() {} }),
    })) {
      read = 0;
      got[name] = [outcome(await settled(toImage(options, { signal }))), read];
    }
    const plain = like();
    got['a plain signal'] = [outcome(await settled(toImage(options, { signal: plain }))), plain.added, plain.removed];
    const noRemove = like({ removeEventListener: undefined });
    got['without removeEventListener'] = [outcome(await settled(toImage(options, { signal: noRemove }))), noRemove.added.length];
    const fired = like({ aborted: true, reason: 'before' });
    got['one that has fired'] = [outcome(await settled(toImage(options, { signal: fired }))), fired.added.length];
    const throwing = like({ addEventListener() { throw new RangeError('no listeners here'); } });
    got['an addEventListener that throws'] = [outcome(await settled(toImage(options, { signal: throwing })))];
    const atOnce = like();
    atOnce.addEventListener = (type, fn) => fn();
    got['one that fires while the listener is added'] = [outcome(await settled(toImage(options, { signal: atOnce })))];
    // Fired mid-run: the call reads a FIFO held open, so only the abort ends it.
    const held = holdJob(${JSON.stringify(path.join(dir, 'like.fifo'))}, ${JSON.stringify(HEAD)});
    try {
      const mid = like();
      const call = toImage({ input: held.file, output: out }, { signal: mid });
      await held.whenOpened();
      mid.fire();
      got['fired mid-run'] = [outcome(await settled(call)), mid.removed];
    } finally {
      held.release();
    }
    report(got);
  `);
  const NOT_A_SIGNAL = 'TypeError: laser-preview: signal must be an AbortSignal (an object with aborted and addEventListener)';
  const ABORTED = 'AbortError: The operation was aborted';
  assert.deepEqual(r.reports, [{
    'without aborted': [NOT_A_SIGNAL, 0],
    'without addEventListener': [NOT_A_SIGNAL, 0],
    'an addEventListener that is no function': [NOT_A_SIGNAL, 0],
    'a function': [NOT_A_SIGNAL, 0],
    'a plain signal': ['true', [['abort', 'function', true]], 1],
    'without removeEventListener': ['true', 1],
    'one that has fired': [`${ABORTED} (before)`, 0],
    'an addEventListener that throws': ['RangeError: no listeners here'],
    'one that fires while the listener is added': [ABORTED],
    'fired mid-run': [`${ABORTED} (mine)`, 1],
  }]);
});

test('a FIFO that no writer opens: an abort ends the call, process.exit ends the process', async (t) => {
  // A device that never ends is read until the abort too (random bytes:
  // short lines of nonsense, so that no line grows without end).
  for (const [name, input] of [['abort', fifo('abort.fifo')], ['abort, a device', '/dev/urandom']]) {
    await t.test(name, () => {
      // Neither input ever ends: only the abort can end the call.
      const r = inChild(`
        const c = new AbortController();
        const call = toImage({ input: ${JSON.stringify(input)}, output: ${JSON.stringify(path.join(dir, 'fifo.png'))} }, { signal: c.signal });
        // The call waits in the input's open or read.
        await whenOpen(${JSON.stringify(input)});
        c.abort();
        const got = await settled(call);
        report({ name: got.error && got.error.name });
      `);
      assert.deepEqual(r.reports, [{ name: 'AbortError' }]);
    });
  }
  await t.test('process.exit', () => {
    const input = fifo('exit.fifo');
    // Four calls wait on the FIFO, two behind them for a pool thread; the
    // child's time limit fails an exit that waits for them.
    const r = inChild(`
      for (let i = 0; i < 6; i++) toImage({ input: ${JSON.stringify(input)}, output: ${JSON.stringify(path.join(dir, 'fifo-exit.png'))} });
      await whenOpen(${JSON.stringify(input)}, 4);
      report({ exiting: true });
      process.exit(0);
    `);
    assert.deepEqual(r.reports, [{ exiting: true }]);
  });
});

test('process.exit with 100 calls running and queued returns promptly', () => {
  // Each call reads a job of its own that the child holds open. The four
  // on the pool's threads have read most of theirs; the rest are queued.
  // A call that held the exit up would hold it for good: the child's time
  // limit fails the test then.
  const sub = fs.mkdtempSync(path.join(dir, 'held-'));
  const r = inChild(`
    const held = [];
    try {
      for (let i = 0; i < 100; i++) {
        held.push(holdJob(${JSON.stringify(sub)} + '/job' + i + '.fifo', ${JSON.stringify(HEAD)}));
        toImage({ input: held[i].file, output: ${JSON.stringify(path.join(dir, 'many'))} + i + '.png' });
      }
      const lines = cheapLines(MORE_THAN_A_PIPE);
      for (let running = 0; running < 4;) {
        await new Promise((resolve) => setTimeout(resolve, 1));
        for (const h of held) {
          if (!h.fed && timesOpen(h.file) > 1) {
            h.feed(lines);
            h.fed = true;
            running++;
          }
        }
      }
      report({ exiting: true });
      process.exit(0);
    } finally {
      for (const h of held) h.release();
    }
  `);
  assert.deepEqual(r.reports, [{ exiting: true }]);
  assert.deepEqual(fs.readdirSync(dir).filter((f) => f.startsWith('many')), [], 'no call wrote its picture');
});

test('an aborted call waiting for a pool thread rejects at once', () => {
  // Both pool threads wait on a FIFO; the third call queues behind them.
  const input = fifo('busy.fifo');
  // The busy calls cannot end until they are aborted: the queued one,
  // aborted first, settles while they still hold both threads.
  const r = inChild(`
    const stuck = new AbortController();
    let busyEnded = false;
    const busy = [1, 2].map(() => toImage({ input: ${JSON.stringify(input)}, output: ${JSON.stringify(path.join(dir, 'busy.png'))} }, { signal: stuck.signal })
      .finally(() => { busyEnded = true; }));
    await whenOpen(${JSON.stringify(input)}, 2);
    const c = new AbortController();
    const queued = toImage({ input: ${JSON.stringify(typical)}, output: ${JSON.stringify(path.join(dir, 'queued.png'))} }, { signal: c.signal });
    c.abort();
    const got = await settled(queued);
    const before = !busyEnded;
    stuck.abort();
    const rest = await Promise.all(busy.map(settled));
    report({ name: got.error && got.error.name, before, rest: rest.map((g) => g.error && g.error.name) });
  `, { env: { UV_THREADPOOL_SIZE: '2' } });
  const [{ name, before, rest }] = r.reports;
  assert.equal(name, 'AbortError');
  assert.equal(before, true, 'the queued call settled while both threads were busy');
  assert.deepEqual(rest, ['AbortError', 'AbortError']);
  assert.equal(fs.existsSync(path.join(dir, 'queued.png')), false);
});
