'use strict';
// A toImage call stopped in each of its phases by each of the three things
// that end it: an abort of its signal, process.exit() and worker.terminate()
// of the Worker running it. The call is held in its phase by construction: a
// job FIFO that never ends (no writer, or one that has sent its lines and
// holds it open), an output FIFO that no process opens, or one whose pipe is
// full and whose reader never reads. Left alone, none of these calls would
// ever end. Every case runs in a child process with a time limit, which is
// told to stop the call once the call has printed that it got so far.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, tempDir, header } = require('./helpers/common');

const dir = tempDir('stop-phases');
const CHILD_LIMIT_MS = 40000;

const NATIVE_JOB = [
  header({ renderSize: { x: 0, y: 0, w: 40, h: 40 }, powerFactor: 1 }),
  'G90', 'G0 X2 Y2', 'G1 X30 Y2 S800 F3000', 'G1 X30 Y30', 'G1 X2 Y30 S400',
].join('\n') + '\n';
const STANDARD_JOB = ['G90', 'M4 S1000', 'G0 X2 Y2', 'G1 X30 Y2 F3000', 'G1 X30 Y30 S500'].join('\n') + '\n';

// Where each phase's call is held, and the line the call prints on its way
// there (the settings dump of `verbose` comes first, then "saveImage: ..."
// just before the crop, the encoding and the writing).
const PHASES = [
  { name: 'reading: a job FIFO that no process writes', input: 'fifo', marker: 'input file : ' },
  {
    name: 'drawing: a job sent into a FIFO that is held open',
    input: 'fifo', send: NATIVE_JOB, marker: 'input file : ',
  },
  {
    name: 'the first pass of the standard reading: a job sent into a FIFO that is held open',
    input: 'fifo', send: STANDARD_JOB, options: { dialect: 'grbl' }, marker: 'input file : ',
  },
  {
    name: 'waiting to write: an output FIFO that no process opens',
    output: 'fifo', options: { verbose: true }, marker: 'saveImage: Image height',
  },
  {
    name: 'writing: an output FIFO whose pipe is full and whose reader never reads',
    output: 'fifo', fillOutput: true, options: { verbose: true }, marker: 'saveImage: Image height',
  },
];

// The child's part of each way of ending the call: `go` settles once the
// parent has seen the call's line; `call(options)` starts it.
const ENDERS = {
  abort: `
    const c = new AbortController();
    const settled = call({ signal: c.signal }).then(() => ({ resolved: true }),
      (e) => ({ name: e && e.name, message: e && e.message }));
    await go;
    c.abort();
    report({ got: await settled });
    release();`,
  exit: `
    call({}).catch(() => {});
    await go;
    process.exit(0);`,
  terminate: `
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(\`
      const { workerData } = require('node:worker_threads');
      require(workerData.root).toImage(workerData.options).catch(() => {});
    \`, { eval: true, workerData: { root: ROOT, options } });
    await go;
    report({ terminated: await worker.terminate() });
    release();`,
};

function fifoAt(file) {
  execFileSync('mkfifo', [file]);
  return file;
}

// Runs the ender in a child holding the phase's FIFOs; resolves with how the
// child ended and what it reported. The child is killed at the time limit
// and, whatever happens, before this returns.
async function runCase(phase, ender) {
  const sub = fs.mkdtempSync(path.join(dir, 'case-'));
  const input = phase.input === 'fifo' ? fifoAt(path.join(sub, 'job.fifo')) : path.join(sub, 'job.gcode');
  if (phase.input !== 'fifo') fs.writeFileSync(input, NATIVE_JOB);
  const output = phase.output === 'fifo' ? fifoAt(path.join(sub, 'out.fifo')) : path.join(sub, 'out.png');
  const options = { input, output, ...phase.options };
  const script = `'use strict';
    const fs = require('node:fs');
    const ROOT = ${JSON.stringify(ROOT)};
    const report = (v) => fs.writeSync(3, JSON.stringify(v) + '\\n');
    const options = ${JSON.stringify(options)};
    const send = ${JSON.stringify(phase.send ?? null)};
    const held = [];
    // A writer that has sent the job and holds the FIFO open (O_RDWR never
    // waits for the other end).
    if (send !== null) {
      const fd = fs.openSync(options.input, fs.constants.O_RDWR);
      fs.writeSync(fd, send);
      held.push(fd);
    }
    // A reader that never reads, with the pipe filled up to what it holds.
    if (${Boolean(phase.fillOutput)}) {
      const fd = fs.openSync(options.output, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
      const junk = Buffer.alloc(65536, 1);
      try { for (;;) fs.writeSync(fd, junk); } catch (e) { if (e.code !== 'EAGAIN') throw e; }
      held.push(fd);
    }
    const release = () => { for (const fd of held.splice(0)) fs.closeSync(fd); };
    const go = new Promise((resolve) => process.stdin.once('data', () => { process.stdin.destroy(); resolve(); }));
    const call = (second) => require(ROOT).toImage(options, second);
    (async () => { ${ENDERS[ender]} })().catch((e) => { report({ failed: String(e && e.stack) }); process.exitCode = 1; });
  `;
  const child = spawn(process.execPath, ['-e', script], { stdio: ['pipe', 'pipe', 'pipe', 'pipe'] });
  let timer;
  try {
    let stdout = '', stderr = '', fd3 = '', told = false;
    child.stderr.on('data', (d) => { stderr += d; });
    child.stdio[3].on('data', (d) => { fd3 += d; });
    child.stdin.on('error', () => {});
    child.stdout.on('data', (d) => {
      stdout += d;
      if (!told && stdout.includes(phase.marker)) {
        told = true;
        child.stdin.write('go\n');
      }
    });
    const ended = await new Promise((resolve) => {
      timer = setTimeout(() => { child.kill('SIGKILL'); resolve({ hung: true }); }, CHILD_LIMIT_MS);
      child.on('close', (status, signal) => resolve({ hung: false, status, signal }));
    });
    const reports = fd3.split('\n').filter(Boolean).map((l) => JSON.parse(l));
    return { ...ended, told, stdout, stderr, reports, left: fs.readdirSync(sub).sort(), sub };
  } finally {
    clearTimeout(timer);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
}

function describe(r) {
  return r.hung
    ? `the child hung and was killed after ${CHILD_LIMIT_MS} ms (${r.told ? 'told' : 'never told'} to stop); stderr: ${r.stderr.slice(-1500)}`
    : `status ${r.status}, signal ${r.signal}; reports ${JSON.stringify(r.reports)}; stderr: ${r.stderr.slice(-1500)}`;
}

// What is left in the case's folder: the FIFOs as they were, no picture and
// no temporary file.
function fifosOnly(phase) {
  return [phase.input === 'fifo' ? 'job.fifo' : 'job.gcode', phase.output === 'fifo' ? 'out.fifo' : null]
    .filter(Boolean).sort();
}

for (const phase of PHASES) {
  test(phase.name, { timeout: 3 * (CHILD_LIMIT_MS + 5000) }, async (t) => {
    await t.test('an abort rejects with the AbortError and leaves no file', async () => {
      const r = await runCase(phase, 'abort');
      assert.equal(r.hung, false, describe(r));
      assert.equal(r.status, 0, describe(r));
      assert.deepEqual(r.reports, [{ got: { name: 'AbortError', message: 'The operation was aborted' } }]);
      assert.deepEqual(r.left, fifosOnly(phase));
      assert.equal(r.stderr, '');
    });
    await t.test('process.exit() ends the process', async () => {
      const r = await runCase(phase, 'exit');
      assert.equal(r.hung, false, describe(r));
      assert.equal(r.told, true);
      assert.equal(r.status, 0, describe(r));
      assert.deepEqual(r.left, fifosOnly(phase));
    });
    await t.test('worker.terminate() resolves', async () => {
      const r = await runCase(phase, 'terminate');
      assert.equal(r.hung, false, describe(r));
      assert.equal(r.status, 0, describe(r));
      assert.deepEqual(r.reports, [{ terminated: 1 }]);
      assert.deepEqual(r.left, fifosOnly(phase));
    });
  });
}
