'use strict';
// The lines a call writes on standard output and standard error, captured
// byte for byte from a child node process that does nothing else.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { tempDir, writeJob, TYPICAL_JOB, header, callInChild, runChild, dump } = require('./helpers/common');

const dir = tempDir('output-lines');
const typical = writeJob(dir, 'typical.gcode', TYPICAL_JOB);
const typicalCrlf = writeJob(dir, 'typical-crlf.gcode', TYPICAL_JOB, '\r\n');
const empty = writeJob(dir, 'empty.gcode', '');
const q = JSON.stringify;
let n = 0;
const out = () => path.join(dir, `o${n++}.png`);

// The dump after the typical job's header line: its canvas and power factor.
const TYPICAL_DUMP = dump({ canvasWidth: '110', canvasHeight: '60', powerFactor: '1' });

test('calls without a required key print nothing', () => {
  const r = runChild(`
    call(); call(undefined); call(null); call({});
    call({ output: 'x.png', verbose: true });
    call({ input: ${q(typical)}, verbose: true });
  `);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(r.reports.map((x) => x.value), [
    'Error: requires an input filename', 'Error: requires an input filename', 'Error: requires an input filename',
    'Error: requires an input filename', 'Error: requires an input filename', 'Error: requires an out filename',
  ]);
  assert.equal(r.stdout, '');
  assert.equal(r.stderr, '');
});

test('the input file line is printed whatever verbose says', () => {
  const missing = path.join(dir, 'no such job.gcode');
  const quiet = callInChild(`{ input: ${q(missing)}, output: ${q(out())} }`);
  assert.deepEqual(quiet.value, { success: false, message: 'Error: input file not found' });
  assert.equal(quiet.stdout, `input file : ${missing}\n`);
  assert.equal(quiet.stderr, '');

  const ok = callInChild(`{ input: ${q(typical)}, output: ${q(out())} }`);
  assert.equal(ok.value.success, true);
  assert.equal(ok.stdout, `input file : ${typical}\n`);
  assert.equal(ok.stderr, '');
});

test('verbose prints the settings dump before the input file line', async (t) => {
  const missing = path.join(dir, 'missing.gcode');
  await t.test('the defaults, 28 lines', () => {
    const r = callInChild(`{ input: ${q(missing)}, output: ${q(out())}, verbose: true }`);
    const want = dump() + `input file : ${missing}\n`;
    assert.equal(r.stdout, want);
    assert.equal(dump().split('\n').length - 1, 28);
    assert.ok(r.stdout.includes('\taxis: \0, \0\n'), 'an unset axis prints two NUL characters');
  });
  await t.test('option values as stored', () => {
    const r = callInChild(`{ input: ${q(missing)}, output: ${q(out())}, verbose: 'yes', density: '2.5',
      strokeWidth: 2000000, clipMargin: 0.000001, isMaterialMode: 1, sharpThreshold: 0.1234567,
      clipImage: false, fastDetectBounds: true, drawPointMode: 0 }`);
    const want = dump({
      density: '2.5', spotSize: '2e+06', clipMargin: '1e-06', isMaterialMode: '1', drawPointSharpThreshold: '0.123457',
      clipImage: '0', fastDetectBounds: '1', drawPointMode: '0',
    }) + `input file : ${missing}\n`;
    assert.equal(r.stdout, want);
  });
  await t.test('a verbose value that is falsy prints no dump', () => {
    for (const v of ['0', "''", 'null', 'undefined']) {
      const r = callInChild(`{ input: ${q(missing)}, output: ${q(out())}, verbose: ${v} }`);
      assert.equal(r.stdout, `input file : ${missing}\n`, `verbose: ${v}`);
    }
  });
});

test('verbose output of the typical job, line by line', async (t) => {
  const want = (input) => dump() + `input file : ${input}\n` +
    `1:${TYPICAL_JOB[0]}\n` + TYPICAL_DUMP +
    'saveImage: Image height 600 image width 1100\n ' +
    'clipBound: clip x1 142 y1 142 x2 258 y2 258\n';
  await t.test('LF line ends', () => {
    const r = callInChild(`{ input: ${q(typical)}, output: ${q(out())}, verbose: true }`);
    assert.equal(r.value.success, true);
    assert.equal(r.stdout, want(typical));
    assert.equal(r.stderr, '');
  });
  await t.test('CRLF line ends: the echo carries no carriage return', () => {
    const r = callInChild(`{ input: ${q(typicalCrlf)}, output: ${q(out())}, verbose: true }`);
    assert.equal(r.stdout, want(typicalCrlf));
    assert.equal(r.stderr, '');
  });
  await t.test('without the crop: no clipBound line', () => {
    const r = callInChild(`{ input: ${q(typical)}, output: ${q(out())}, verbose: true, clipImage: false }`);
    assert.equal(r.stdout, dump({ clipImage: '0' }) + `input file : ${typical}\n` + `1:${TYPICAL_JOB[0]}\n` +
      dump({ clipImage: '0', canvasWidth: '110', canvasHeight: '60', powerFactor: '1' }) +
      'saveImage: Image height 600 image width 1100\n ');
  });
  await t.test('fastDetectBounds: no saveImage and no clipBound line', () => {
    const r = callInChild(`{ input: ${q(typical)}, output: ${q(out())}, verbose: true, fastDetectBounds: true }`);
    assert.equal(r.stdout, dump({ fastDetectBounds: '1' }) + `input file : ${typical}\n` + `1:${TYPICAL_JOB[0]}\n` +
      dump({ fastDetectBounds: '1', canvasWidth: '110', canvasHeight: '60', powerFactor: '1' }));
  });
});

test('header lines are echoed with their count of non-empty lines; markers print no dump', () => {
  const file = writeJob(dir, 'echo.gcode', [
    'G90',
    '',
    ' ',
    'G0 X1 Y1',
    '',
    '#BITMAP',
    header({ renderSize: { x: 0, y: 0, w: 10, h: 10 }, bitmapMode: 'grayscale', offset: { x: 1.5, y: -2 }, keys: ['x', 'u'] }),
    'G1 X2 S10 F100',
  ]);
  const r = callInChild(`{ input: ${q(file)}, output: ${q(out())}, verbose: true, clipImage: false }`);
  const headerDump = dump({
    canvasWidth: '20', canvasHeight: '20', isBitmapMode: '1', bitmapMode: '1', offset: '1.5, -2, 0', axis: 'x, u', clipImage: '0',
  });
  assert.equal(r.stdout, dump({ clipImage: '0' }) + `input file : ${file}\n` +
    '4:#BITMAP\n' + `5:${header({ renderSize: { x: 0, y: 0, w: 10, h: 10 }, bitmapMode: 'grayscale', offset: { x: 1.5, y: -2 }, keys: ['x', 'u'] })}\n` +
    headerDump +
    'saveImage: Image height 200 image width 200\n ');
  assert.equal(r.value.totalLines, 6);
});

test('a header line that fails to parse reports its number, text and error', () => {
  const lines = [
    'G90',
    '# {"renderSize": {"x": 0,}}',
    '# {"rm": true}',
    '# {"offset": 5}',
    '# {"size": {"w": 30, "h": "ten"}}',
    '# {"renderSize": {"x": 0, "y": 0, "w": 10}}',
    '# {"keys": "xy"}',
    '# {"type": "knife"}',
    '# {"bitmapMode": 7}',
    header({ renderSize: { x: 0, y: 0, w: 10, h: 10 } }),
  ];
  const file = writeJob(dir, 'bad-headers.gcode', lines);
  const r = callInChild(`{ input: ${q(file)}, output: ${q(out())} }`);
  // "size" stored the bare width 30 before "h" failed; the last line keeps
  // the larger width and sizes the picture although "renderSize" was already
  // seen, since no buffer existed yet.
  assert.equal(r.value.success, true, JSON.stringify(r.value));
  assert.deepEqual(r.value.canvasSize, { width: 30, height: 20 });
  assert.deepEqual(r.value.imageSize, { width: 300, height: 200 });
  assert.equal(r.value.totalLines, 10);
  assert.equal(r.stdout, `input file : ${file}\n`);
  const err = r.stderr.split('\n');
  assert.equal(err.pop(), '', 'every line ends with a line end');
  assert.equal(err.length, 16, r.stderr);
  const pairs = [];
  for (let i = 0; i < err.length; i += 2) pairs.push([err[i], err[i + 1]]);
  assert.equal(pairs[0][0], `Line 2: ${lines[1]}`);
  assert.match(pairs[0][1], /^Error: parseConfig\(\) failed: \[json\.exception\.parse_error\.101\] parse error at line 1, column \d+: syntax error while parsing object key - /);
  const exact = [
    [3, '[json.exception.type_error.302] type must be number, but is boolean'],
    [4, '[json.exception.type_error.305] cannot use operator[] with a string argument with number'],
    [5, '[json.exception.type_error.302] type must be number, but is string'],
    [6, '[json.exception.type_error.302] type must be number, but is null'],
    [7, '[json.exception.type_error.305] cannot use operator[] with a numeric argument with string'],
    [8, '[json.exception.type_error.302] type must be string, but is null'],
    [9, '[json.exception.type_error.302] type must be string, but is number'],
  ];
  exact.forEach(([line, text], i) => {
    assert.deepEqual(pairs[i + 1], [`Line ${line}: ${lines[line - 1]}`, `Error: parseConfig() failed: ${text}`]);
  });

  // Verbose: every header line is echoed, but only the one that parses
  // prints a dump; the failed ones changed nothing it shows but the width.
  const v = callInChild(`{ input: ${q(file)}, output: ${q(out())}, verbose: true }`);
  assert.equal(v.stderr, r.stderr);
  assert.equal(v.stdout, dump() + `input file : ${file}\n` +
    lines.slice(1).map((l, i) => `${i + 2}:${l}\n`).join('') +
    dump({ canvasWidth: '30', canvasHeight: '20' }) +
    'saveImage: Image height 200 image width 300\n clipBound returned because bounds is empty');
});

test('no picture at the end: the Image data is null line', async (t) => {
  await t.test('an empty job', () => {
    const o = out();
    const r = callInChild(`{ input: ${q(empty)}, output: ${q(o)} }`);
    assert.deepEqual(r.value, { success: false, message: 'Failed to save image' });
    assert.equal(r.stdout, `input file : ${empty}\n`);
    assert.equal(r.stderr, `Error: saveImage("${o}") Image data is null\n`);
  });
  await t.test('verbose: the saveImage line comes first, with the initial size', () => {
    const o = out();
    const r = callInChild(`{ input: ${q(empty)}, output: ${q(o)}, verbose: true }`);
    assert.equal(r.stdout, dump() + `input file : ${empty}\n` + 'saveImage: Image height 1024 image width 1024\n ');
    assert.equal(r.stderr, `Error: saveImage("${o}") Image data is null\n`);
  });
  await t.test('motion lines and a marker, but no sizing header', () => {
    const file = writeJob(dir, 'no-size.gcode', ['#BITMAP', 'G0 X1 Y1', 'G1 X5 S100 F100', '# {"powerFactor": 1}']);
    const o = out();
    const r = callInChild(`{ input: ${q(file)}, output: ${q(o)} }`);
    assert.deepEqual(r.value, { success: false, message: 'Failed to save image' });
    assert.equal(r.stderr, `Error: saveImage("${o}") Image data is null\n`);
  });
  await t.test('fastDetectBounds: success with the initial values', () => {
    const r = callInChild(`{ input: ${q(empty)}, output: ${q(out())}, fastDetectBounds: true }`);
    assert.equal(r.stderr, '');
    assert.equal(r.value.success, true);
    assert.equal(r.value.totalLines, 0);
    assert.deepEqual(r.value.bounds, { left: 1e10, top: 1e10, right: 0, bottom: 0 });
    assert.deepEqual(r.value.imageSize, { width: 1024, height: 1024 });
    assert.deepEqual(r.value.canvasSize, { width: 0, height: 0 });
    assert.equal(r.value.totalTime, 0);
  });
});

test('a picture size that cannot be had is refused with the initImageBuffer line', async (t) => {
  const prefix = 'Error: initImageBuffer() malloc imageData failed [imageWidth, imageHeight] = [';
  const cases = [
    ['a negative density', '-10', `${prefix}-1100, -600]\n`],
    ['a size whose byte count passes 32 bits', '1000000', `${prefix}110000000, 60000000]\n`],
  ];
  for (const [name, density, line] of cases) {
    await t.test(name, () => {
      const o = out();
      const r = callInChild(`{ input: ${q(typical)}, output: ${q(o)}, density: ${density} }`);
      assert.deepEqual(r.value, { success: false, message: 'Failed to save image' });
      assert.equal(r.stderr, line + `Error: saveImage("${o}") Image data is null\n`);
    });
  }
  await t.test('a density of NaN', () => {
    const o = out();
    const r = callInChild(`{ input: ${q(typical)}, output: ${q(o)}, density: 'ten' }`);
    assert.deepEqual(r.value, { success: false, message: 'Failed to save image' });
    const lines = r.stderr.split('\n');
    assert.ok(lines[0].startsWith(prefix), r.stderr);
    assert.equal(lines[1], `Error: saveImage("${o}") Image data is null`);
    assert.equal(lines.length, 3);
  });
});

test('the writer failure line names the path and the error text', async (t) => {
  await t.test('a folder that does not exist', () => {
    const o = path.join(dir, 'no-such-folder', 'out.png');
    const r = callInChild(`{ input: ${q(typical)}, output: ${q(o)} }`);
    assert.deepEqual(r.value, { success: false, message: 'Failed to save image' });
    assert.equal(r.stdout, `input file : ${typical}\n`);
    assert.equal(r.stderr, `Error: saveImage("${o}")failed to open file for writing\n`);
  });
  await t.test('the output path is a folder', () => {
    const r = callInChild(`{ input: ${q(typical)}, output: ${q(dir)} }`);
    assert.deepEqual(r.value, { success: false, message: 'Failed to save image' });
    assert.equal(r.stderr, `Error: saveImage("${dir}")the path names a folder, not a file\n`);
  });
});

test('the crop reports bounds outside the picture on standard error', () => {
  // Drawn far right of a 200 x 200 picture: the rectangle is empty after
  // clamping, the uncropped picture is saved.
  const file = writeJob(dir, 'outside.gcode', [
    header({ renderSize: { x: 0, y: 0, w: 10, h: 10 }, powerFactor: 1 }),
    'G90',
    'G0 X50 Y20',
    'G1 X60 Y25 S500 F600',
  ]);
  const r = callInChild(`{ input: ${q(file)}, output: ${q(out())} }`);
  assert.equal(r.value.success, true);
  assert.deepEqual(r.value.imageSize, { width: 200, height: 200 });
  assert.deepEqual(r.value.bounds, { left: 50, top: 20, right: 60, bottom: 25 });
  assert.equal(r.stderr, 'clipBound: clip error (x1 >= x2 || y1 >= y2)  x1 542 y1 242 x2 200 y2 200\n');
  assert.equal(r.stdout, `input file : ${file}\n`);
});

test('verbose: the crop says why it did nothing', () => {
  const file = writeJob(dir, 'nothing-drawn.gcode', [header({ renderSize: { x: 0, y: 0, w: 10, h: 10 } }), 'G0 X5 Y5']);
  const r = callInChild(`{ input: ${q(file)}, output: ${q(out())}, verbose: true }`);
  assert.equal(r.value.success, true);
  assert.ok(r.stdout.endsWith('saveImage: Image height 200 image width 200\n clipBound returned because bounds is empty'), r.stdout);
});
