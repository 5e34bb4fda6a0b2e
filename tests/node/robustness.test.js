'use strict';
// Hostile input: paths with NUL characters or lone surrogates, coordinates
// and footprints of any size. Every call must return, soon, with a sound
// result.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  addon, tempDir, writeJob, TYPICAL_JOB, header, readPng, callInChild, runChild,
} = require('./helpers/common');

const { toImageSync } = addon();
const dir = tempDir('robustness');
const typical = writeJob(dir, 'typical.gcode', TYPICAL_JOB);
const q = JSON.stringify;
let n = 0;
const out = () => path.join(dir, `o${n++}.png`);

test('an input path with a NUL character is a file that cannot be opened', async (t) => {
  // Cut at the NUL, each of these would name the readable typical job.
  for (const [name, input] of [['text after the NUL', `${typical}\0.bak`], ['a NUL at the end', `${typical}\0`]]) {
    await t.test(name, () => {
      const o = out();
      const r = callInChild(`{ input: ${q(input)}, output: ${q(o)} }`);
      assert.deepEqual(r.value, { success: false, message: 'Error: input file not found' });
      assert.ok(r.stdout.startsWith('input file : '), r.stdout);
      assert.equal(fs.existsSync(o), false);
    });
  }
});

test('an output path with a NUL character fails to save and creates nothing', () => {
  const sub = fs.mkdtempSync(path.join(dir, 'nul-'));
  const o = path.join(sub, 'picture.png');
  for (const output of [`${o}\0.txt`, `${o}\0`]) {
    const r = toImageSync({ input: typical, output });
    assert.deepEqual(r, { success: false, message: 'Failed to save image' });
  }
  assert.deepEqual(fs.readdirSync(sub), [], 'no file named by the part before the NUL');
});

test('a lone surrogate in the output path becomes the replacement character', () => {
  const sub = fs.mkdtempSync(path.join(dir, 'utf8-'));
  const r = toImageSync({ input: typical, output: path.join(sub, 'lone-\uD800.png') });
  assert.equal(r.success, true);
  assert.equal(r.savePath, path.join(sub, 'lone-\uFFFD.png'));
  assert.deepEqual(fs.readdirSync(sub), ['lone-\uFFFD.png']);
  const ok = toImageSync({ input: typical, output: path.join(sub, 'größe-✓.png') });
  assert.equal(ok.savePath, path.join(sub, 'größe-✓.png'));
  assert.ok(fs.existsSync(path.join(sub, 'größe-✓.png')));
});

// The cases run in one child process, which a watchdog ends if a call does
// not return.
function guardedCalls(cases) {
  const body = `
    for (const [name, opts] of ${q(cases)}) {
      report({ name, value: toImageSync(opts) });
    }
  `;
  const r = runChild(body, { timeout: 100000 });
  assert.equal(r.signal, null, `the child was ended by ${r.signal} (a call did not return); done: ${r.reports.map((x) => x.name)}`);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.reports.length, cases.length);
  return Object.fromEntries(r.reports.map((x) => [x.name, x]));
}

test('coordinates of any size are drawn, each call returning', () => {
  const size = { renderSize: { x: 0, y: 0, w: 100, h: 50 }, powerFactor: 1 };
  const uAxis = header({ ...size, rm: 0, keys: ['u', 'y'] });
  const jobs = {
    'an infinite x from a U word with rm 0': [uAxis, 'G90', 'G0 X1 Y1', 'G1 U10 S500 F600'],
    'an infinite x in relative mode': [uAxis, 'G0 X1 Y1', 'G1 U-10 S500 F600'],
    'a NaN x from U0 with rm 0': [uAxis, 'G90', 'G0 X1 Y1', 'G1 U0 S500 F600'],
    'X1e300': [header(size), 'G90', 'G0 X1 Y1', 'G1 X1e300 S500 F600'],
    'a diagonal to (1e300, 1e299)': [header(size), 'G90', 'G0 X1 Y1', 'G1 X1e300 Y1e299 S500 F600'],
    'X-1e300 back in relative mode': [header(size), 'G0 X1 Y1', 'G1 X-1e300 S500 F600'],
    'a finite but long segment, 1e12 units': [header(size), 'G90', 'G0 X1 Y1', 'G1 X1e12 S500 F600'],
    'a long segment through the picture': [header(size), 'G0 X-1000000000 Y5', 'G1 X2000000000 Y35 S500 F600'],
    'a dot of the whole picture and more': [header({ ...size, density: 0.00001 }), 'G90', 'G0 X10 Y10', 'G25 X10 Y10 S1000'],
    'a motion line of 4 MB': [header(size), 'G90', 'G1 ' + 'X1 Y2 '.repeat(700000) + 'S500 F600'],
  };
  const cases = Object.entries(jobs).map(([name, lines], i) => [name, { input: writeJob(dir, `huge-${i}.gcode`, lines), output: out(), clipImage: false }]);
  cases.push(['a line footprint of 1e7 units', { input: writeJob(dir, 'wide-stroke.gcode', [header(size), 'G90', 'G0 X10 Y10', 'G1 S500 F600']), output: out(), strokeWidth: 1e7 }]);
  cases.push(['the same under the darkening rule', { ...cases.at(-1)[1], output: out(), drawPointMode: 0 }]);
  cases.push(['a line footprint of 1e12 units', { ...cases.at(-1)[1], output: out(), strokeWidth: 1e12 }]);
  const got = guardedCalls(cases);
  for (const [name] of cases) {
    const r = got[name];
    assert.equal(r.value.success, true, `${name}: ${JSON.stringify(r.value)}`);
  }
  assert.equal(got['an infinite x from a U word with rm 0'].value.bounds.right, Infinity);
  assert.equal(got['an infinite x in relative mode'].value.bounds.left, -Infinity);
  assert.equal(got.X1e300.value.bounds.right, 1e300);
  assert.equal(got['X-1e300 back in relative mode'].value.bounds.left, 1 - 1e300);
  assert.deepEqual(got['a motion line of 4 MB'].value.bounds, { left: 0, top: 0, right: 1, bottom: 2 });

  // The huge dot covers every pixel, and the huge stroke too.
  for (const name of ['a dot of the whole picture and more', 'a line footprint of 1e7 units']) {
    const png = readPng(cases.find(([k]) => k === name)[1].output);
    const grays = new Set();
    for (let i = 0; i < png.rgba.length; i += 4) grays.add(png.rgba[i]);
    assert.deepEqual([...grays], [name.startsWith('a dot') ? 0 : 127], name);
  }
  // The part of the long segment inside the picture is drawn: about one
  // pixel per column.
  const long = readPng(cases.find(([k]) => k === 'a long segment through the picture')[1].output);
  let drawn = 0;
  for (let i = 0; i < long.rgba.length; i += 4) if (long.rgba[i] === 127) drawn++;
  assert.ok(drawn >= 1000 && drawn < 5000, `${drawn} pixels drawn by the long segment`);
});

test('a picture size beyond memory is refused', () => {
  const r = callInChild(`{ input: ${q(typical)}, output: ${q(out())}, density: 1e9 }`);
  assert.deepEqual(r.value, { success: false, message: 'Failed to save image' });
  assert.match(r.stderr, /^Error: initImageBuffer\(\) malloc imageData failed \[imageWidth, imageHeight\] = \[/);
});
