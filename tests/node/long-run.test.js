'use strict';
// Ten thousand calls in one process: after a warm-up the peak resident size
// stays where it was, so no call leaves memory behind (a picture, a move
// queue, a line buffer or a PNG that is not released would add up to many
// megabytes). The calls run in a child process whose printed lines go to a
// pipe, and the JavaScript heap is collected now and then so that its own
// growth does not hide or fake a leak.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { tempDir, writeJob, header, runChild } = require('./helpers/common');

const dir = tempDir('long-run');

test('10,000 calls without memory growth', () => {
  // Lines, a dot, a crop and white mode: every buffer of a call is made.
  const input = writeJob(dir, 'job.gcode', [
    header({ renderSize: { x: 0, y: 0, w: 20, h: 10 }, powerFactor: 1 }),
    'G90', 'G0 X2 Y2', 'G1 X18 Y2 S500 F3000', 'G1 X18 Y8 S800', 'G25 X10 Y5 S1000',
    '#breakPointStart', 'G1 X2 Y8',
  ]);
  const output = path.join(dir, 'out.png');
  const r = runChild(`
    require('v8').setFlagsFromString('--expose-gc');
    const gc = require('vm').runInNewContext('gc');
    const opts = { input: ${JSON.stringify(input)}, output: ${JSON.stringify(output)}, strokeWidth: 0.2 };
    const peakKb = () => process.resourceUsage().maxRSS;
    let failures = 0, warm = 0;
    for (let i = 1; i <= 10000; i++) {
      if (!toImageSync(opts).success) failures++;
      if (i % 500 === 0) gc();
      if (i === 2000) warm = peakKb();
    }
    report({ failures, warm, end: peakKb() });
  `, { timeout: 100000 });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  const { failures, warm, end } = r.reports[0];
  assert.equal(failures, 0);
  const growthMb = (end - warm) / 1024;
  assert.ok(growthMb < 4, `peak resident size grew by ${growthMb.toFixed(1)} MB after the warm-up (${warm} KB to ${end} KB)`);
});
