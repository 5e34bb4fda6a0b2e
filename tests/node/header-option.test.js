'use strict';
// The `header` option (a header line taken before the job's first line) and
// the `fastPng` option, and where both are read among the other options.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, addon, tempDir, writeJob, header, runChild, readPng, assertSameImage } = require('./helpers/common');

// The binary the package loads (a build of the checkout, or a prebuilt one).
const addonTable = () => require(ROOT)._addon._tool.options;

const { toImageSync, toImage } = addon();
const dir = tempDir('header-option');

// A job from other software: no header line of its own.
const BODY = ['G90', 'G0 X2 Y2', 'G1 X12 Y2 S600 F3000', 'G1 X12 Y8 S1000', 'G25 S400', 'G0 X4 Y6', 'G1 X8 Y6 S300'];
const SETTINGS = { renderSize: { x: 0, y: 0, w: 16, h: 12 }, powerFactor: 1, vectorAccel: 500 };
const body = writeJob(dir, 'body.gcode', BODY);
const full = writeJob(dir, 'full.gcode', [header(SETTINGS), ...BODY]);

test('header as an object or as a text renders like the same line written into the job', async (t) => {
  const want = toImageSync({ input: full, output: path.join(dir, 'full.png'), density: 8 });
  assert.equal(want.success, true);
  const wantBytes = fs.readFileSync(path.join(dir, 'full.png'));
  const cases = [
    ['an object', 'sync', SETTINGS],
    ['its JSON text', 'sync', JSON.stringify(SETTINGS)],
    ['a text with blanks and words after the object', 'sync', ` ${JSON.stringify(SETTINGS, null, 1).replace(/\n/g, ' ')} trailing words`],
    ['an object, through toImage', 'async', SETTINGS],
    ['an object with toJSON', 'sync', { toJSON: () => SETTINGS }],
  ];
  for (const [i, [name, call, value]] of cases.entries()) {
    await t.test(name, async () => {
      const output = path.join(dir, `option-${i}.png`);
      const options = { input: body, output, density: 8, header: value };
      const got = call === 'sync' ? toImageSync(options) : await toImage(options);
      assert.deepEqual(got, { ...want, savePath: output, totalLines: want.totalLines - 1 }, 'the header line is not counted');
      assert.ok(fs.readFileSync(output).equals(wantBytes), 'the PNG files differ');
    });
  }
});

test('no header: absent, undefined, null and the empty text all leave the job as it is', async (t) => {
  for (const [name, extra] of [['absent', {}], ['undefined', { header: undefined }], ['null', { header: null }], ['empty text', { header: '' }]]) {
    await t.test(name, () => {
      // The body has no header line, so no picture is sized.
      assert.deepEqual(toImageSync({ input: body, output: path.join(dir, 'none.png'), ...extra }), { success: false, message: 'Failed to save image' });
    });
  }
});

test('a header that is not an object or a text is refused with a TypeError', async (t) => {
  const cyclic = { renderSize: { x: 0, y: 0, w: 5, h: 5 } };
  cyclic.self = cyclic;
  const cases = [
    ['a number', 5],
    ['a boolean', true],
    ['a function', () => SETTINGS],
    ['a Symbol', Symbol('h')],
    ['a cyclic object', cyclic],
    ['an object whose toJSON gives undefined', { toJSON: () => undefined }],
    ['a BigInt member', { renderSize: { x: 0n } }],
  ];
  const output = path.join(dir, 'refused.png');
  for (const [name, value] of cases) {
    await t.test(name, async () => {
      assert.throws(() => toImageSync({ input: full, output, header: value }), TypeError);
      await assert.rejects(toImage({ input: full, output, header: value }), TypeError);
    });
  }
  assert.equal(fs.existsSync(output), false);
});

test('a bad header prints the error lines of a header line, numbered 0', async (t) => {
  const cases = [
    ['a type error', '{"renderSize": {"x": 0, "y": 0, "w": 16, "h": 12}, "rm": true}'],
    ['a parse error', '{"renderSize": {"x": 0, "y": 0, "w": 16, "h": 12}, }'],
    ['a member of a number', '{"offset": 5}'],
  ];
  for (const [i, [name, text]] of cases.entries()) {
    await t.test(name, () => {
      const written = writeJob(dir, `written-${i}.gcode`, ['# ' + text, ...BODY]);
      const run = (options) => runChild(`call(${JSON.stringify(options)});`);
      const output = path.join(dir, `bad-${i}.png`);
      // A bounds pass, so that both give a success object with a line count.
      const a = run({ input: body, output, header: text, verbose: true, fastDetectBounds: true });
      const b = run({ input: written, output, verbose: true, fastDetectBounds: true });
      assert.match(a.stderr, /^Line 0: # \{.*\nError: parseConfig\(\) failed: \[json\.exception\./);
      assert.equal(a.stderr, b.stderr.replace(/^Line 1: /, 'Line 0: '));
      // With verbose the line is echoed with its number before it is read.
      assert.ok(a.stdout.includes(`\n0:# ${text}\n`), a.stdout);
      assert.equal(a.stdout.replace(body, written), b.stdout.replace(`\n1:# ${text}\n`, `\n0:# ${text}\n`));
      const [ra, rb] = [a.reports[0].value, b.reports[0].value];
      assert.deepEqual({ ...ra, savePath: null, totalLines: ra.totalLines + 1 }, { ...rb, savePath: null });
    });
  }
});

test("the job's own header lines come after the option's", () => {
  // Both set renderSize (the canvas takes the larger of each side) and a
  // powerFactor (the later one wins).
  const option = { renderSize: { x: 0, y: 0, w: 20, h: 20 }, powerFactor: 1 };
  const own = { renderSize: { x: 0, y: 0, w: 40, h: 10 }, powerFactor: 0.5 };
  const ownJob = writeJob(dir, 'own-header.gcode', [header(own), ...BODY]);
  const render = (name, options) => {
    const output = path.join(dir, `${name}.png`);
    return { result: { ...toImageSync({ ...options, output }), savePath: null }, png: fs.readFileSync(output) };
  };
  const got = render('own-option', { input: ownJob, header: option });
  const before = render('own-before', { input: writeJob(dir, 'own-before.gcode', [header(option), header(own), ...BODY]) });
  const after = render('own-after', { input: writeJob(dir, 'own-after.gcode', [header(own), header(option), ...BODY]) });
  assert.deepEqual(got.result.canvasSize, { width: 50, height: 30 });
  assert.deepEqual(got.result, { ...before.result, totalLines: before.result.totalLines - 1 });
  assert.ok(got.png.equals(before.png), 'the option acts as a line before the job');
  assert.ok(!got.png.equals(after.png), 'the order of the two lines shows in the picture');
});

test('header and then fastPng are read after the options of the table', () => {
  const seen = [];
  const target = { input: full, output: path.join(dir, 'order.png'), header: SETTINGS, fastPng: false };
  const opts = new Proxy(target, {
    has(t, key) { seen.push(`has ${String(key)}`); return key in t; },
    get(t, key) { seen.push(`get ${String(key)}`); return t[key]; },
  });
  toImageSync(opts);
  const order = seen.filter((s) => s.startsWith('has ')).map((s) => s.slice(4));
  // The job's bytes first: whether they are given decides whether input is required.
  const first = ['job', 'input', 'output', 'density', 'strokeWidth', 'verbose', 'fastDetectBounds', 'clipMargin',
    'drawPointMode', 'isMaterialMode', 'sharpThreshold', 'clipImage', 'autoAbs', 'header', 'fastPng',
    'dialect', 'maxPower', 'rapidFeed', 'flipY'];
  assert.deepEqual(order.slice(0, first.length), first);
  // Options added later come after these, in the order of the option table.
  const table = addonTable().filter((o) => o.presence !== 'always').map((o) => o.name);
  assert.deepEqual(order, table);
  const at = seen.indexOf('has header');
  assert.deepEqual(seen.slice(at, at + 4), ['has header', 'get header', 'has fastPng', 'get fastPng']);
});

test('fastPng writes a grey PNG of the same pixels; it is read as a boolean', async (t) => {
  const base = path.join(dir, 'default.png');
  toImageSync({ input: full, output: base });
  const want = readPng(base);
  for (const [name, value, fast] of [['true', true, true], ['a truthy text', 'yes', true], ['0', 0, false], ['false', false, false]]) {
    await t.test(name, () => {
      const output = path.join(dir, `fast-${name}.png`);
      assert.equal(toImageSync({ input: full, output, fastPng: value }).success, true);
      const got = readPng(output);
      if (fast) assert.deepEqual([got.colourType, got.bitDepth], [0, 8], '8-bit grey');
      else assert.ok(fs.readFileSync(output).equals(fs.readFileSync(base)), 'the default encoder');
      assertSameImage(got, want);
    });
  }
});
