'use strict';
// A node process of its own for a test that could crash or hang the process
// it runs in, and the slow job such tests render.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, header } = require('./common');

// Runs `source` (a script; `ROOT` is the package's folder in it, `report(v)`
// hands a JSON value back) in a fresh node process with a time limit.
// Returns the status, the signal, the outputs, the reports and the wall time
// in ms.
function runScript(source, { timeout = 30000, env } = {}) {
  const script = `'use strict';
    const ROOT = ${JSON.stringify(ROOT)};
    const report = (v) => require('fs').writeSync(3, JSON.stringify(v) + '\\n');
    ${source}`;
  const started = process.hrtime.bigint();
  const r = spawnSync(process.execPath, ['-e', script], {
    stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
    timeout,
    killSignal: 'SIGKILL',
    env: { ...process.env, ...env },
    maxBuffer: 16 * 1024 * 1024,
  });
  const fd3 = r.output && r.output[3] ? r.output[3].toString() : '';
  return {
    status: r.status,
    signal: r.signal,
    timedOut: Boolean(r.error && r.error.code === 'ETIMEDOUT'),
    stdout: r.stdout ? r.stdout.toString() : '',
    stderr: r.stderr ? r.stderr.toString() : '',
    reports: fd3.split('\n').filter(Boolean).map((l) => JSON.parse(l)),
    ms: Number(process.hrtime.bigint() - started) / 1e6,
  };
}

// Says why a child did not end well, for an assertion's message.
function howItEnded(r) {
  if (r.timedOut) return `the child hung and was killed after ${Math.round(r.ms)} ms; stderr: ${r.stderr.slice(-2000)}`;
  return `the child ended with status ${r.status}, signal ${r.signal}; stderr: ${r.stderr.slice(-2000)}`;
}

// Long diagonals: with SLOW_STROKE each line takes about a millisecond to
// draw, so a job of this size (over 1 MiB, drawn on a second thread) runs for
// minutes and is surely mid-render whenever it is stopped.
const SLOW_STROKE = 30;

function writeSlowJob(dir, name = 'slow.gcode', count = 110000) {
  const lines = [header({ renderSize: { x: 0, y: 0, w: 200, h: 200 }, powerFactor: 1 }), 'G90', 'G0 X0 Y0', 'G1 F6000 S1000'];
  for (let i = 0; i < count; i++) {
    lines.push(i % 2 ? `G1 X${i % 7} Y${200 - (i % 5)}` : `G1 X${200 - (i % 3)} Y${i % 11}`);
  }
  const file = path.join(dir, name);
  fs.writeFileSync(file, lines.join('\n') + '\n');
  return file;
}

module.exports = { runScript, howItEnded, SLOW_STROKE, writeSlowJob };
