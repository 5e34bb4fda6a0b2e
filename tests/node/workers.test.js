'use strict';
// Worker threads: every Worker and the main thread can load the add-on, in
// any order, and a Worker that ends while its render runs leaves the process
// running and the render stopped. Each case runs in a process of its own
// with a time limit, since the faults crash or hang the process.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, writeJob, TYPICAL_JOB } = require('./helpers/common');
const { runScript, howItEnded, SLOW_STROKE, writeSlowJob } = require('./helpers/child');

const dir = tempDir('workers');
const typical = writeJob(dir, 'typical.gcode', TYPICAL_JOB);
const slow = writeSlowJob(dir);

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

// A Worker that renders the slow job and is ended once the render is under
// way: by the parent's terminate() or by its own process.exit, with or
// without onProgress. The parent then renders a job itself and says so.
function endMidRender({ end, progress, call = 'toImage', queued = 1 }) {
  const out = path.join(dir, `ended-${end}-${progress}-${call}-${queued}.png`);
  const input = call === 'toImageSync' ? writeSlowJob(dir, 'medium.gcode', 400) : slow;
  const workerSource = `
    const { toImage, toImageSync } = require(${JSON.stringify(require.resolve('../..'))});
    const { parentPort } = require('worker_threads');
    const options = { input: ${JSON.stringify(input)}, output: ${JSON.stringify(out)}, strokeWidth: ${SLOW_STROKE} };
    const underWay = () => {
      parentPort.postMessage('under way');
      if (${JSON.stringify(end)} === 'exit') setTimeout(() => process.exit(3), 50);
    };
    if (${JSON.stringify(call)} === 'toImageSync') {
      parentPort.postMessage('under way');
      toImageSync(options);
    } else {
      for (let i = 1; i < ${queued}; i++) toImage({ ...options, output: options.output + i });
      toImage(options, ${progress ? '() => {}' : 'undefined'});
      setTimeout(underWay, 300);
    }
  `;
  return runScript(`
    const { Worker } = require('worker_threads');
    const w = new Worker(${JSON.stringify(workerSource)}, { eval: true });
    let endedAt = 0;
    w.once('message', () => {
      endedAt = Date.now();
      if (${JSON.stringify(end)} === 'terminate') setTimeout(() => w.terminate(), ${call === 'toImageSync' ? 100 : 0});
    });
    w.on('exit', async (code) => {
      const tookMs = Date.now() - endedAt;
      const { toImage } = require(ROOT);
      const after = await toImage({ input: ${JSON.stringify(typical)}, output: ${JSON.stringify(out + '.after.png')} });
      report({ code, tookMs, after: after.success });
    });
  `, { timeout: 30000 });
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
      const { code, tookMs, after } = r.reports[0];
      assert.equal(code, c.end === 'exit' ? 3 : 1);
      assert.equal(after, true, 'the parent renders afterwards');
      // The render of the slow job takes minutes; a stopped one ends at once.
      assert.ok(tookMs < 3000, `the Worker took ${tookMs} ms to end`);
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
