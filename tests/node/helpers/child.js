'use strict';
// A node process of its own for a test that could crash or hang the process
// it runs in.

const { spawnSync } = require('node:child_process');
const { ROOT } = require('./common');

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

module.exports = { runScript, howItEnded };
