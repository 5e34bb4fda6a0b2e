'use strict';
// Worker threads: every Worker and the main thread can load the add-on, in
// any order, and a Worker that ends while its render runs leaves the process
// running and the render stopped. Each case runs in a process of its own
// with a time limit, since the faults crash or hang the process.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, writeJob, job, TYPICAL_JOB } = require('./helpers/common');
const { runScript, howItEnded } = require('./helpers/child');

const dir = tempDir('workers');
const typical = writeJob(dir, 'typical.gcode', TYPICAL_JOB);
const HEAD = job(TYPICAL_JOB.slice(0, 3));
const TAIL = job(TYPICAL_JOB.slice(3));

// What each loader does in the children below: loads the add-on and renders
// the typical job with both calls.
const LOADER = `
  const path = require('path');
  async function loadAndRender(name) {
    const { toImage, toImageSync } = require(ROOT);
    const sync = toImageSync({ input: ${JSON.stringify(typical)}, output: path.join(${JSON.stringify(dir)}, name + '-sync.png') });
    const async = await toImage({ input: ${JSON.stringify(typical)}, output: path.join(${JSON.stringify(dir)}, name + '-async.png') });
    return [name, sync.success, async.success];
  }
  const { Worker } = require('worker_threads');
  // A Worker that loads and renders, then posts what it got and ends.
  function inWorker(name) {
    return new Promise((resolve, reject) => {
      const w = new Worker('const path = require("path"); const ROOT = ' + JSON.stringify(ROOT) + ';' + loadAndRender.toString() +
        '; loadAndRender(' + JSON.stringify(name) + ').then((r) => require("worker_threads").parentPort.postMessage(r));', { eval: true });
      let got = null;
      w.on('message', (m) => { got = m; });
      w.on('error', reject);
      w.on('exit', (code) => (code === 0 && got ? resolve(got) : reject(new Error(name + ' ended with ' + code))));
    });
  }
`;

test('the add-on loads and renders in Workers and the main thread, in any order', async (t) => {
  const orders = [
    ['main, then a Worker', "[await loadAndRender('main'), await inWorker('w1')]"],
    ['a Worker, then main', "[await inWorker('w1'), await loadAndRender('main')]"],
    ['two Workers at once, then main', "[...(await Promise.all([inWorker('w1'), inWorker('w2')])), await loadAndRender('main')]"],
    ['a Worker after another has ended, main last', "[await inWorker('w1'), await inWorker('w2'), await loadAndRender('main')]"],
  ];
  for (const [name, steps] of orders) {
    await t.test(name, () => {
      const r = runScript(`${LOADER}
        (async () => { report(${steps}); })().catch((e) => { report(String(e && e.message)); process.exitCode = 1; });`);
      assert.equal(r.status, 0, `${howItEnded(r)}; reports: ${JSON.stringify(r.reports)}`);
      const got = r.reports[0];
      assert.ok(Array.isArray(got), `a loader failed: ${JSON.stringify(got)}`);
      for (const [who, sync, async] of got) assert.deepEqual([who, sync, async], [who, true, true]);
    });
  }
});

// A Worker whose render is ended once it is under way: by the parent's
// terminate() or by its own process.exit, with or without onProgress. Its
// jobs come through FIFOs the parent holds open, so no call can end on its
// own: the first has read most of its job when the Worker is ended, the
// others run or wait behind it. The parent then renders a job itself and
// says so. A toImageSync call is ended while it waits inside the call; the
// parent then hands it the rest of its job.
function endMidRender({ end, progress, call = 'toImage', queued = 1 }) {
  const name = `ended-${end}-${progress}-${call}-${queued}`;
  const out = path.join(dir, `${name}.png`);
  const sub = fs.mkdtempSync(path.join(dir, `${name}-`));
  const workerSource = `
    const { toImage, toImageSync } = require(${JSON.stringify(require.resolve('../..'))});
    const { parentPort, workerData: inputs } = require('worker_threads');
    const options = { input: inputs[0], output: ${JSON.stringify(out)} };
    parentPort.on('message', () => process.exit(3));
    parentPort.postMessage('calling');
    if (${JSON.stringify(call)} === 'toImageSync') {
      toImageSync(options);
    } else {
      toImage(options, ${progress ? '() => {}' : 'undefined'});
      for (let i = 1; i < inputs.length; i++) toImage({ input: inputs[i], output: options.output + i });
    }
  `;
  return runScript(`(async () => {
    const { Worker } = require('worker_threads');
    const { holdJob, cheapLines, MORE_THAN_A_PIPE } = require(${JSON.stringify(require.resolve('./helpers/held-job'))});
    const held = [];
    const releaseAll = () => { for (const h of held) h.release(); };
    try {
      for (let i = 0; i < ${queued}; i++) held.push(holdJob(${JSON.stringify(sub)} + '/job' + i + '.fifo', ${JSON.stringify(HEAD)}));
      const w = new Worker(${JSON.stringify(workerSource)}, { eval: true, workerData: held.map((h) => h.file) });
      const exited = new Promise((resolve) => w.on('exit', resolve));
      await new Promise((resolve) => w.once('message', resolve));
      await held[0].whenOpened();
      if (${JSON.stringify(call)} === 'toImageSync') {
        const ending = w.terminate();
        held[0].release(${JSON.stringify(TAIL)});
        await ending;
      } else {
        held[0].feed(cheapLines(MORE_THAN_A_PIPE));
        if (${JSON.stringify(end)} === 'terminate') w.terminate(); else w.postMessage('exit');
      }
      const code = await exited;
      const { toImage } = require(ROOT);
      const after = await toImage({ input: ${JSON.stringify(typical)}, output: ${JSON.stringify(out + '.after.png')} });
      report({ code, after: after.success });
    } finally {
      releaseAll();
    }
  })().catch((e) => { report(String(e && e.stack)); process.exitCode = 1; });`, { timeout: 30000 });
}

test('a Worker that ends while toImage runs leaves the process running and the render stopped', async (t) => {
  const cases = [
    { end: 'terminate', progress: true },
    { end: 'terminate', progress: false },
    { end: 'exit', progress: true },
    { end: 'exit', progress: false },
    { end: 'terminate', progress: true, queued: 8 },
    { end: 'exit', progress: false, queued: 8 },
  ];
  for (const c of cases) {
    await t.test(`${c.end}, ${c.progress ? 'with' : 'without'} onProgress, ${c.queued || 1} call(s)`, () => {
      const r = endMidRender(c);
      assert.equal(r.status, 0, howItEnded(r));
      assert.equal(r.reports.length, 1, `the parent did not go on: ${r.stderr}`);
      const { code, after } = r.reports[0];
      assert.equal(code, c.end === 'exit' ? 3 : 1);
      assert.equal(after, true, 'the parent renders afterwards');
      const out = path.join(dir, `ended-${c.end}-${c.progress}-toImage-${c.queued || 1}.png`);
      assert.equal(fs.existsSync(out), false, 'a stopped render writes no picture');
    });
  }
});

test('a Worker terminated during toImageSync finishes that call and then ends cleanly', () => {
  const r = endMidRender({ end: 'terminate', progress: false, call: 'toImageSync' });
  assert.equal(r.status, 0, howItEnded(r));
  assert.equal(r.reports.length, 1, r.stderr);
  assert.equal(r.reports[0].after, true);
  const out = path.join(dir, 'ended-terminate-false-toImageSync-1.png');
  assert.ok(fs.existsSync(out), 'the sync call ran to its end and wrote its picture');
});
