'use strict';
// The firmware timing always ends: jobs whose settings or moves once kept
// the planner cutting segments for ever, each run in a process of its own
// with a time limit, end with a finite time and the warning that says why;
// and an abort of a firmware-timed call settles.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { tempDir, writeJob } = require('./helpers/common');
const { runScript, howItEnded } = require('./helpers/child');

const dir = tempDir('firmware-bounded');
const HEADER = { renderSize: { x: -200, y: -200, w: 400, h: 400 } };

// Times a job under the firmware timing in a child; its result and stderr.
function timeInChild(lines, machine) {
  const input = writeJob(dir, `job-${Math.random().toString(36).slice(2)}.nc`, lines);
  const options = {
    input, output: path.join(dir, 'out.png'), dialect: 'grbl', timing: 'firmware', header: HEADER,
  };
  if (machine) options.machine = machine;
  const r = runScript(`
    const { toImageSync } = require(ROOT);
    report(toImageSync(${JSON.stringify(options)}));
  `, { timeout: 30000 });
  assert.equal(r.status, 0, howItEnded(r));
  return { result: r.reports[0], stderr: r.stderr };
}

test('jobs that once hung the planner end with a finite time and their warning', () => {
  const cases = [
    { name: 'machine $120=0', machine: '$120=0', lines: ['G1 X100 F1000'],
      warning: 'machine option not taken, $120=0: an acceleration of 0' },
    { name: 'job line $120=0', lines: ['$120=0', 'G1 X100 F1000'],
      warning: 'line 1 passed over, an acceleration of 0' },
    { name: 'job line $122=0, a Z move', lines: ['$122=0', 'G1 Z100 F1000'],
      warning: 'line 1 passed over, an acceleration of 0' },
    { name: '$100=0, a move on X and Y', lines: ['$100=0', 'G1 X10 Y10 F1000'],
      warning: 'line 1 passed over, no steps per mm' },
    { name: 'a long slow move', lines: ['G1 X5000 F1'],
      warning: "line 1, a move beyond the firmware's precision: its 10 ms segment is below" },
    { name: 'a long slow Z move', lines: ['G0 X1', 'G1 Z5000 F1'],
      warning: "line 2, a move beyond the firmware's precision: its 10 ms segment is below" },
    { name: 'a move beyond the float step count', lines: ['G1 X10000000 F10000'],
      warning: "line 1, a move beyond the firmware's precision: a segment its float step count" },
    { name: 'a slow arc of huge radius', lines: ['G1 F100', 'G2 X0 Y0 I100000000 J0', 'M2'] },
  ];
  for (const c of cases) {
    const { result, stderr } = timeInChild(c.lines, c.machine);
    assert.equal(result.success, true, `${c.name}: ${stderr}`);
    assert.ok(Number.isFinite(result.totalTime) && result.totalTime >= 0, `${c.name}: ${result.totalTime}`);
    if (c.warning) assert.ok(stderr.includes(c.warning), `${c.name}: ${stderr}`);
  }
});

test('a move beyond the float step count takes about its distance over its feed', () => {
  // 10 km at 10 m/min: 60,000 s, where the float arithmetic once gave 50 s.
  const { result } = timeInChild(['G1 X10000000 F10000']);
  assert.ok(Math.abs(result.totalTime - 60000) < 60, String(result.totalTime));
  assert.equal(result.warnings, 0, 'the move is timed, not passed over');
});

test('an abort settles a firmware-timed call of slow arcs fed through a FIFO', () => {
  // The job comes through a FIFO the child holds open, so the call cannot
  // end by itself: the standard reading's first pass reads the arcs written
  // so far and waits for more. (The planner's own loops end on the same
  // flag: MotionPlanner.TheStopFlagEndsEveryLoop.)
  const input = path.join(dir, 'arcs.fifo');
  execFileSync('mkfifo', [input]);
  const options = {
    input, output: path.join(dir, 'arcs.png'), dialect: 'grbl', timing: 'firmware', header: HEADER,
  };
  const r = runScript(`
    const { toImage } = require(ROOT);
    const fs = require('fs');
    const c = new AbortController();
    const call = toImage(${JSON.stringify(options)}, { signal: c.signal });
    const out = fs.createWriteStream(${JSON.stringify(input)});
    out.write('G1 F100\\n' + 'G2 X0 Y0 I100000000 J0\\n'.repeat(50), () => c.abort());
    call.then((v) => { report({ value: v }); }, (e) => { report({ error: e.name }); })
      .finally(() => { out.destroy(); });
  `, { timeout: 30000 });
  assert.equal(r.status, 0, howItEnded(r));
  assert.deepEqual(r.reports, [{ error: 'AbortError' }]);
});
