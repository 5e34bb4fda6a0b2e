'use strict';
// The three kinds of value a call returns, and what happens when reading the
// options throws in the caller's own code.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, addon, tempDir, writeJob, TYPICAL_JOB, header, runChild } = require('./helpers/common');

const { toImageSync } = addon();
const dir = tempDir('return-kinds');
const typical = writeJob(dir, 'typical.gcode', TYPICAL_JOB);
const empty = writeJob(dir, 'empty.gcode', '');

test('the module exports its four calls', () => {
  const exported = require('../..');
  assert.deepEqual(Object.keys(exported), ['toImageSync', 'toImage', 'toBufferSync', 'toBuffer']);
  for (const name of Object.keys(exported)) assert.equal(typeof exported[name], 'function', name);
});

test('the module\'s constants are the add-on\'s, frozen and apart from its keys', () => {
  const exported = require('../..');
  const binary = require(ROOT)._addon;
  const { constants } = exported;
  assert.equal(constants, binary.constants, 'the module hands on the binary\'s own object');
  assert.deepEqual(constants, {
    defaultMaxPixels: 16383 * 16383,
    headerMarkers: ['R7 ', 'BITMAP', 'VECTOR', 'breakPointStart', 'breakPointEnd'],
  });
  assert.ok(Object.isFrozen(constants) && Object.isFrozen(constants.headerMarkers));
  for (const holder of [exported, binary]) {
    const own = Object.getOwnPropertyDescriptor(holder, 'constants');
    assert.equal(own.enumerable, false);
    assert.equal(own.writable, false);
  }
});

test('a missing input or output key gives a bare string', async (t) => {
  const out = path.join(dir, 'never.png');
  const IN = 'Error: requires an input filename';
  const OUT = 'Error: requires an out filename';
  const cases = [
    ['no argument at all', [], IN],
    ['undefined', [undefined], IN],
    ['null', [null], IN],
    ['an empty object', [{}], IN],
    ['only output', [{ output: out }], IN],
    ['only input', [{ input: typical }], OUT],
    ['input and other keys but no output', [{ input: typical, density: 20, verbose: false }], OUT],
    ['a number', [5], IN],
    ['a string', ['input'], IN],
    ['a function without the keys', [() => 0], IN],
  ];
  for (const [name, args, want] of cases) {
    await t.test(name, () => {
      const r = toImageSync(...args);
      assert.equal(typeof r, 'string');
      assert.equal(r, want);
    });
  }
  assert.equal(fs.existsSync(out), false, 'no file is written when a required key is missing');
});

test('a failure object has exactly success and message, in that order', async (t) => {
  const cases = [
    ['the input file cannot be opened', { input: path.join(dir, 'no-such.gcode'), output: path.join(dir, 'f1.png') }, 'Error: input file not found'],
    ['the input path is a directory', { input: dir, output: path.join(dir, 'f2.png') }, null],
    ['no header line sized a picture', { input: empty, output: path.join(dir, 'f3.png') }, 'Failed to save image'],
    ['the output folder does not exist', { input: typical, output: path.join(dir, 'missing', 'f4.png') }, 'Failed to save image'],
  ];
  for (const [name, opts, message] of cases) {
    await t.test(name, () => {
      const r = toImageSync(opts);
      assert.equal(typeof r, 'object');
      assert.equal(Object.getPrototypeOf(r), Object.prototype);
      assert.deepEqual(Object.keys(r), ['success', 'message']);
      assert.equal(r.success, false);
      if (message) assert.equal(r.message, message);
      else assert.ok(['Error: input file not found', 'Failed to save image'].includes(r.message), r.message);
    });
  }
});

test('a success object has its keys in order, with their types', () => {
  const output = path.join(dir, 'ok.png');
  const r = toImageSync({ input: typical, output });
  assert.equal(Object.getPrototypeOf(r), Object.prototype);
  assert.deepEqual(Object.keys(r), [
    'success', 'message', 'savePath', 'totalTime', 'totalLines', 'density', 'strokeWidth',
    'bounds', 'imageSize', 'canvasSize', 'antialiasing', 'fastDetectBounds',
  ]);
  assert.equal(r.success, true);
  assert.equal(r.message, 'success');
  assert.equal(r.savePath, output);
  for (const k of ['totalTime', 'totalLines', 'density', 'strokeWidth']) assert.equal(typeof r[k], 'number', k);
  assert.deepEqual(Object.keys(r.bounds), ['left', 'top', 'right', 'bottom']);
  assert.deepEqual(Object.keys(r.imageSize), ['width', 'height']);
  assert.deepEqual(Object.keys(r.canvasSize), ['width', 'height']);
  for (const o of [r.bounds, r.imageSize, r.canvasSize]) {
    assert.equal(Object.getPrototypeOf(o), Object.prototype);
    for (const v of Object.values(o)) assert.equal(typeof v, 'number');
  }
  for (const v of [r.totalLines, r.imageSize.width, r.imageSize.height, r.canvasSize.width, r.canvasSize.height]) {
    assert.ok(Number.isInteger(v), `${v} is an integer`);
  }
  assert.equal(r.antialiasing, false);
  assert.equal(r.fastDetectBounds, false);
  assert.equal(r.density, 10);
  assert.equal(r.strokeWidth, 0.01);
  assert.ok(fs.existsSync(output));
});

test('antialiasing is false on every call, whatever the options say', async (t) => {
  const cases = [
    ['defaults', {}],
    ['an antialiasing option is not read', { antialiasing: true }],
    ['fastDetectBounds', { fastDetectBounds: true }],
    ['clipImage off', { clipImage: false }],
  ];
  for (const [name, extra] of cases) {
    await t.test(name, () => {
      const r = toImageSync({ input: typical, output: path.join(dir, 'aa.png'), ...extra });
      assert.equal(r.success, true);
      assert.equal(r.antialiasing, false);
      assert.equal(r.fastDetectBounds, extra.fastDetectBounds === true);
    });
  }
});

test('an exception raised while the options are read reaches the caller as it is', () => {
  // Each case runs in one child process; the child must survive every throw
  // and still render afterwards.
  const output = path.join(dir, 'thrown.png');
  const body = `
    const input = ${JSON.stringify(typical)};
    const output = ${JSON.stringify(output)};
    class Boom extends Error {}
    const cases = {
      'getter on input': () => ({ get input() { throw new Boom('input getter'); }, output }),
      'getter on output': () => ({ input, get output() { throw new Boom('output getter'); } }),
      'getter on density': () => ({ input, output, get density() { throw new Boom('density getter'); } }),
      'getter on the last option read': () => ({ input, output, get autoAbs() { throw new Boom('autoAbs getter'); } }),
      'toString of input throws': () => ({ input: { toString() { throw new Boom('toString'); } }, output }),
      'valueOf of density throws': () => ({ input, output, density: { valueOf() { throw new Boom('valueOf'); } } }),
      'a symbol has no numeric conversion': () => ({ input, output, density: Symbol('d') }),
      'a symbol has no string conversion': () => ({ input: Symbol('p'), output }),
      'a proxy whose has trap throws': () => new Proxy({ input, output }, { has() { throw new Boom('has trap'); } }),
    };
    for (const [name, make] of Object.entries(cases)) {
      try {
        const r = toImageSync(make());
        report({ name, returned: r });
      } catch (e) {
        report({ name, threw: true, boom: e instanceof Boom, type: e.constructor.name, message: e.message });
      }
    }
    report({ name: 'afterwards', returned: toImageSync({ input, output }) });
  `;
  const r = runChild(body);
  assert.equal(r.signal, null, `child died by ${r.signal}; stderr: ${r.stderr}`);
  assert.equal(r.status, 0, r.stderr);
  const byName = Object.fromEntries(r.reports.map((x) => [x.name, x]));
  const expect = {
    'getter on input': 'input getter',
    'getter on output': 'output getter',
    'getter on density': 'density getter',
    'getter on the last option read': 'autoAbs getter',
    'toString of input throws': 'toString',
    'valueOf of density throws': 'valueOf',
    'a proxy whose has trap throws': 'has trap',
  };
  for (const [name, message] of Object.entries(expect)) {
    const got = byName[name];
    assert.ok(got, `case ${name} reported`);
    assert.equal(got.threw, true, `${name}: the call should throw, returned ${JSON.stringify(got.returned)}`);
    assert.equal(got.boom, true, `${name}: the caller's own error object, got ${got.type}`);
    assert.equal(got.message, message);
  }
  for (const name of ['a symbol has no numeric conversion', 'a symbol has no string conversion']) {
    assert.equal(byName[name].threw, true, `${name}: should throw`);
    assert.equal(byName[name].type, 'TypeError');
  }
  assert.equal(byName.afterwards.returned.success, true, 'the add-on still works after the throws');
});

test('a call that throws part-way writes no picture', () => {
  const output = path.join(dir, 'not-written.png');
  const boom = new Error('late getter');
  assert.throws(
    () => toImageSync({ input: typical, output, get clipImage() { throw boom; } }),
    (e) => e === boom,
  );
  assert.equal(fs.existsSync(output), false);
});

test('two calls in a row start from the same initial values', () => {
  // The first job leaves white mode on, an offset, swapped axes and a
  // different power factor; none of that may reach the second call.
  const messy = writeJob(dir, 'messy.gcode', [
    header({ renderSize: { x: -20, y: -20, w: 200, h: 200 }, powerFactor: 3, keys: ['y', 'x'], rm: 7 }),
    'G0 X50 Y50',
    'G1 X60 Y70 S900 F100',
    '#breakPointStart',
    '#R7 ',
    'G91',
  ]);
  const before = toImageSync({ input: typical, output: path.join(dir, 'seq-a.png') });
  const m = toImageSync({ input: messy, output: path.join(dir, 'seq-m.png') });
  assert.equal(m.success, true);
  const after = toImageSync({ input: typical, output: path.join(dir, 'seq-b.png') });
  assert.deepEqual({ ...after, savePath: '' }, { ...before, savePath: '' });
  assert.ok(fs.readFileSync(path.join(dir, 'seq-a.png')).equals(fs.readFileSync(path.join(dir, 'seq-b.png'))));
});
