'use strict';
// The standard reading through both calls: its options, its result key and
// the default orientation of its picture.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { addon, tempDir, writeJob } = require('./helpers/common');

const { toImageSync, toImage } = addon();
const dir = tempDir('grbl-reading');
const JOB = ['G21 G90 (mm)', 'M3 S255', 'G1 X8 Y2 F600', 'G64 X9', ''].join('\n');
const job = writeJob(dir, 'job.nc', JOB);
const HEADER = { renderSize: { x: 0, y: 0, w: 10, h: 10 } };

test('the standard reading counts the lines it passes over, last in the result', async () => {
  const output = path.join(dir, 'grbl.png');
  const got = toImageSync({ input: job, output, dialect: 'grbl', header: HEADER });
  assert.equal(got.success, true);
  assert.deepEqual(got.bounds, { left: 0, top: 0, right: 8, bottom: 2 });
  const keys = Object.keys(got);
  assert.equal(keys[keys.length - 1], 'warnings');
  assert.equal(got.warnings, 1);
  assert.deepEqual(await toImage({ input: job, output, dialect: 'grbl', header: HEADER }), got);
});

test('the native reading has no warnings key, and dialect takes two names only', () => {
  const output = path.join(dir, 'native.png');
  for (const dialect of [undefined, null, 'native']) {
    const got = toImageSync({ input: job, output, dialect, header: HEADER });
    assert.equal('warnings' in got, false, String(dialect));
  }
  for (const dialect of ['GRBL', 'marlin', 1, {}]) {
    assert.throws(() => toImageSync({ input: job, output, dialect }), TypeError, String(dialect));
  }
});
