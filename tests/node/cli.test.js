'use strict';
// The laser-preview command: what it writes, prints and exits with.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, addon, tempDir, writeJob, header, TYPICAL_JOB } = require('./helpers/common');

const { toImageSync } = addon();
const dir = tempDir('cli');
const BIN = path.join(ROOT, 'bin', 'laser-preview.js');

function run(args, { cwd = dir } = {}) {
  const r = spawnSync(process.execPath, [BIN, ...args], { cwd, encoding: 'utf8', timeout: 60000 });
  assert.equal(r.error, undefined, String(r.error));
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// A result without its savePath, to compare calls that wrote to two places.
const bare = (r) => ({ ...r, savePath: null });

const typical = writeJob(dir, 'typical.gcode', TYPICAL_JOB);
// A job from other software: no header line, so no picture unless one is sized.
const foreign = writeJob(dir, 'foreign.nc', ['G21', 'G90', 'G0 X12 Y7', 'G1 X30 Y7 S800 F1200', 'G1 X30 Y19', 'G1 X12 Y19', 'G1 X12 Y7', 'G0 X0 Y0']);

test('a render prints one summary line on stdout and nothing else', () => {
  const job = writeJob(dir, 'summary.gcode', TYPICAL_JOB);
  const r = run([job]);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, '', 'neither the add-on\'s "input file" line nor anything else');
  const want = toImageSync({ input: job, output: path.join(dir, 'summary-want.png') });
  const out = path.join(dir, 'summary.png');
  const lines = r.stdout.split('\n');
  assert.equal(lines.length, 2, r.stdout);
  assert.equal(lines[1], '');
  assert.match(lines[0], new RegExp(
    `^wrote ${out.replace(/[.\\]/g, '\\$&')}: ${want.imageSize.width} x ${want.imageSize.height} px, ` +
    'bounds 10,10 to 20,20 \\(10 x 10\\), estimated time 0:00:00, 5 lines, \\d+\\.\\d\\d s$'));
  assert.ok(fs.readFileSync(out).equals(fs.readFileSync(path.join(dir, 'summary-want.png'))));
});

test('the picture goes beside the job with .png in place of its extension, or where -o says', async (t) => {
  const sub = path.join(dir, 'names');
  fs.mkdirSync(sub);
  const cases = [
    ['an extension', 'job.gcode', [], 'job.png'],
    ['two dots', 'job.v2.nc', [], 'job.v2.png'],
    ['no extension', 'plain', [], 'plain.png'],
    ['-o', 'other.gcode', ['-o', 'elsewhere.png'], 'elsewhere.png'],
    ['--output=', 'third.gcode', ['--output=third-out.png'], 'third-out.png'],
  ];
  for (const [name, job, extra, png] of cases) {
    await t.test(name, () => {
      writeJob(sub, job, TYPICAL_JOB);
      const r = run([job, ...extra], { cwd: sub });
      assert.equal(r.status, 0, r.stderr);
      assert.ok(fs.existsSync(path.join(sub, png)), `${png} written`);
      assert.ok(r.stdout.startsWith(`wrote ${png}: `), r.stdout);
    });
  }
});

test('--json prints just the result object, the same as toImageSync gives', () => {
  const out = path.join(dir, 'json.png');
  const r = run([typical, '-o', out, '--json']);
  assert.equal(r.status, 0, r.stderr);
  const got = JSON.parse(r.stdout);
  assert.deepEqual(got, toImageSync({ input: typical, output: out }));
  assert.deepEqual(Object.keys(got), Object.keys(toImageSync({ input: typical, output: out })));
});

test('each argument reaches the add-on as its option', async (t) => {
  const h = { renderSize: { x: 0, y: 0, w: 40, h: 40 }, powerFactor: 0.7 };
  const cases = [
    [['--density', '20'], { density: 20 }],
    [['--density=2.5'], { density: 2.5 }],
    [['--stroke-width', '0.35'], { strokeWidth: 0.35 }],
    [['--draw-point-mode', '0'], { drawPointMode: 0 }],
    [['--draw-point-mode', '-1'], { drawPointMode: -1 }],
    [['--sharp-threshold', '0.4', '--stroke-width', '0.3'], { sharpThreshold: 0.4, strokeWidth: 0.3 }],
    [['--clip-margin', '3'], { clipMargin: 3 }],
    [['--no-clip'], { clipImage: false }],
    [['--no-auto-abs'], { autoAbs: false }],
    [['--material-mode'], { isMaterialMode: true }],
    [['--bounds-only'], { fastDetectBounds: true }],
    [['--fast-png'], { fastPng: true }],
    [['--header', JSON.stringify(h)], { header: h }],
  ];
  const signed = writeJob(dir, 'signed.gcode', [header({ renderSize: { x: 0, y: 0, w: 30, h: 30 }, powerFactor: 1 }), 'G90', 'G0 X-4 Y3', 'G1 X-14 Y9 S700 F2000', 'G1 X8 Y20 S300']);
  for (const [i, [args, options]] of cases.entries()) {
    await t.test(args.join(' '), () => {
      const got = path.join(dir, `arg-${i}.png`);
      const want = path.join(dir, `arg-${i}-want.png`);
      const r = run([signed, '-o', got, '--json', ...args]);
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(bare(JSON.parse(r.stdout)), bare(toImageSync({ input: signed, output: want, ...options })));
      assert.equal(fs.existsSync(got), !options.fastDetectBounds);
      if (fs.existsSync(got)) assert.ok(fs.readFileSync(got).equals(fs.readFileSync(want)), 'the PNG files differ');
    });
  }
});

test('--fit previews a job without a header on a canvas of its drawing', () => {
  const plain = run([foreign, '-o', path.join(dir, 'foreign-plain.png')]);
  assert.equal(plain.status, 1, 'without --fit the job sizes no picture');
  assert.match(plain.stderr, /Failed to save image.*--fit/);

  const out = path.join(dir, 'foreign-fit.png');
  const r = run([foreign, '--fit', '-o', out, '--json']);
  assert.equal(r.status, 0, r.stderr);
  const got = JSON.parse(r.stdout);
  // The same as a render with the header made by hand from the bounds.
  const hand = path.join(dir, 'foreign-hand.png');
  const want = toImageSync({ input: foreign, output: hand, header: { renderSize: { x: 12, y: 7, w: 18, h: 12 }, powerFactor: 1 } });
  assert.deepEqual(bare(got), bare(want));
  assert.deepEqual(got.bounds, { left: 12, top: 7, right: 30, bottom: 19 });
  assert.ok(fs.readFileSync(out).equals(fs.readFileSync(hand)));
  assert.ok(got.imageSize.width > 180 && got.imageSize.height > 120, JSON.stringify(got.imageSize));
});

test('--fit takes the keys of --header, except its renderSize', () => {
  const out = path.join(dir, 'fit-header.png');
  const given = { powerFactor: 0.5, renderSize: { x: 0, y: 0, w: 1, h: 1 }, vectorAccel: 900 };
  const r = run([foreign, '--fit', '--header', JSON.stringify(given), '-o', out, '--json']);
  assert.equal(r.status, 0, r.stderr);
  const want = toImageSync({
    input: foreign, output: path.join(dir, 'fit-header-want.png'),
    header: { powerFactor: 0.5, vectorAccel: 900, renderSize: { x: 12, y: 7, w: 18, h: 12 } },
  });
  assert.deepEqual(bare(JSON.parse(r.stdout)), bare(want));
  assert.ok(fs.readFileSync(out).equals(fs.readFileSync(path.join(dir, 'fit-header-want.png'))));
});

test('a job that burns nothing has nothing to fit and no bounds', async (t) => {
  const dark = writeJob(dir, 'dark.nc', ['G90', 'G0 X5 Y5', 'G1 X9 Y5 F1000', 'G0 X0 Y0']);
  for (const flag of ['--fit', '--bounds-only']) {
    await t.test(flag, () => {
      const r = run([dark, flag]);
      assert.equal(r.status, 1);
      assert.equal(r.stdout, '');
      assert.match(r.stderr, /^laser-preview: nothing is drawn in .*dark\.nc/);
      assert.equal(fs.existsSync(path.join(dir, 'dark.png')), false);
    });
  }
});

test('a failed render exits with 1 and says why on stderr', async (t) => {
  const cases = [
    ['a job that is not there', [path.join(dir, 'absent.gcode')], /absent\.gcode: Error: input file not found/],
    ['an output folder that is not there', [typical, '-o', path.join(dir, 'no-dir', 'x.png')], /Error: saveImage\([^]*laser-preview: .*Failed to save image/],
    ['a picture too large to fit', [writeJob(dir, 'far.nc', ['G90', 'G1 X1 Y1 S900 F600', 'G1 X90000 Y90000']), '--fit'], /too large to render\. Lower --density/],
  ];
  for (const [name, args, message] of cases) {
    await t.test(name, () => {
      const r = run(args);
      assert.equal(r.status, 1);
      assert.match(r.stderr, message);
      assert.equal(r.stdout, '');
      const json = run([...args, '--json']);
      assert.equal(json.status, 1);
      assert.equal(typeof JSON.parse(json.stdout), 'object', 'with --json the result object of the last call');
    });
  }
});

test('bad usage exits with 2, names the argument and shows the usage line', async (t) => {
  const cases = [
    [['--density', 'abc', typical], '--density: expected a number above 0, got "abc"'],
    [['--density', '0', typical], '--density: expected a number above 0'],
    [['--density', '', typical], '--density: expected'],
    [['--density', '1e999', typical], '--density: expected'],
    [['--density', '0x10', typical], '--density: expected'],
    [[typical, '--density'], '--density needs a value'],
    [['--stroke-width', '-0.1', typical], '--stroke-width: expected a number of 0 or more'],
    [['--draw-point-mode', '1.5', typical], '--draw-point-mode: expected a whole number'],
    [['--sharp-threshold', 'NaN', typical], '--sharp-threshold: expected'],
    [['--clip-margin', '2.5', typical], '--clip-margin: expected a whole number of pixels'],
    [['--header', '{"renderSize":', typical], '--header: not valid JSON'],
    [['--header', '[1, 2]', typical], '--header: expected a JSON object'],
    [['--frobnicate', typical], 'unknown option --frobnicate'],
    [['--json=yes', typical], '--json takes no value'],
    [[], 'no job file given'],
    [[typical, typical], 'one job file at a time'],
    [[typical, '--fit', '--bounds-only'], '--fit and --bounds-only do not go together'],
    [[typical, '-o', typical], 'the picture would replace the job file'],
  ];
  for (const [args, message] of cases) {
    await t.test(args.join(' ') || '(nothing)', () => {
      const r = run(args);
      assert.equal(r.status, 2, r.stderr);
      assert.equal(r.stdout, '');
      const [first, second] = r.stderr.split('\n');
      assert.ok(first.startsWith(`laser-preview: ${message}`), first);
      assert.match(second, /^usage: laser-preview JOB /);
    });
  }
});

test('--quiet prints nothing on success; --help shows every option', () => {
  const out = path.join(dir, 'quiet.png');
  const q = run([typical, '--quiet', '-o', out]);
  assert.deepEqual([q.status, q.stdout, q.stderr], [0, '', '']);
  assert.ok(fs.existsSync(out));

  const h = run(['--help']);
  assert.equal(h.status, 0);
  for (const flag of ['-o', '--density', '--stroke-width', '--draw-point-mode', '--sharp-threshold', '--clip-margin', '--no-clip',
    '--no-auto-abs', '--material-mode', '--bounds-only', '--fit', '--header', '--fast-png', '--json', '--quiet', '--help']) {
    assert.ok(h.stdout.includes(flag), flag);
  }
});

test('a large job shows no progress bar when stderr is not a terminal', () => {
  const lines = [header({ renderSize: { x: 0, y: 0, w: 20, h: 20 }, powerFactor: 1 }), 'G90', 'G1 S500 F3000'];
  for (let i = 0; i < 90000; i++) lines.push(`G1 X${(i % 20) + 0.5} Y${(i % 400) / 20}`);
  const big = writeJob(dir, 'big.gcode', lines);
  assert.ok(fs.statSync(big).size > 1 << 20);
  const r = run([big]);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, '');
  assert.match(r.stdout, /^wrote .*big\.png: .* 90003 lines, /);
});
