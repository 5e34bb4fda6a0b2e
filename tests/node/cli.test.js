'use strict';
// The laser-preview command: what it writes, prints and exits with.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, addon, tempDir, writeJob, header, TYPICAL_JOB } = require('./helpers/common');

const { toImageSync, constants } = addon();
// The readings the dialect option names, as the option table lists them.
const DIALECTS = require(ROOT)._addon._tool.options.find((row) => row.name === 'dialect').choices;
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
const foreign = writeJob(dir, 'foreign.nc', ['G21', 'G90', 'M3', 'G0 X12 Y7', 'G1 X30 Y7 S800 F1200', 'G1 X30 Y19', 'G1 X12 Y19', 'G1 X12 Y7', 'M5', 'G0 X0 Y0']);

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

const STANDARD = { dialect: 'grbl', fit: true, maxSize: 2048 };
const DEFAULTS_LINE = /^laser-preview: .* has no header line: reading it with (.*)$/m;

test('a job without a header line is previewed in the standard reading on a canvas of its drawing', async (t) => {
  // [name, arguments, the options the call gets, the defaults the line names]
  const cases = [
    ['no options', [], STANDARD, '--dialect grbl --fit --max-size 2048'],
    ['--dialect native', ['--dialect', 'native'], { ...STANDARD, dialect: 'native' }, '--fit --max-size 2048'],
    ['--max-size and --density', ['--max-size', '100', '--density', '30'], { ...STANDARD, maxSize: 100, density: 30 }, '--dialect grbl --fit'],
    ['--max-size 0', ['--max-size', '0'], { ...STANDARD, maxSize: 0 }, '--dialect grbl --fit'],
    ['--bounds-only', ['--bounds-only'], { dialect: 'grbl', fastDetectBounds: true }, '--dialect grbl'],
  ];
  for (const [name, args, options, named] of cases) {
    await t.test(name, () => {
      const got = path.join(dir, 'standard.png');
      fs.rmSync(got, { force: true });
      const r = run([foreign, '-o', got, '--json', ...args]);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stderr.match(DEFAULTS_LINE)?.[1], named, r.stderr);
      const want = toImageSync({ input: foreign, output: path.join(dir, 'standard-want.png'), ...options });
      const shown = JSON.parse(r.stdout);
      assert.deepEqual(bare(shown), bare(want));
      assert.deepEqual(shown.bounds, { left: 12, top: 7, right: 30, bottom: 19 });
      if (options.fastDetectBounds) {
        assert.equal(shown.savePath, null, 'a bounds pass names no picture');
        assert.equal(fs.existsSync(got), false);
      } else {
        assert.ok(fs.readFileSync(got).equals(fs.readFileSync(path.join(dir, 'standard-want.png'))));
      }
    });
  }
  await t.test('--quiet: no line about the defaults', () => {
    const r = run([foreign, '-o', path.join(dir, 'standard-quiet.png'), '--quiet']);
    assert.deepEqual([r.status, r.stdout, r.stderr], [0, '', '']);
  });
});

test('a header line of the job, or --header, keeps the native reading', async (t) => {
  const size = { renderSize: { x: 0, y: 0, w: 40, h: 30 }, powerFactor: 1 };
  const body = ['G90', 'M3', 'G0 X12 Y7', 'G1 X30 Y7 S800 F1200', 'G1 X30 Y19'];
  // [name, first lines, whether they make a header]
  const cases = [
    ['a JSON header', ['', header(size)], true],
    ['a marker', ['#VECTOR', header(size)], true],
    // Every marker the add-on takes, as it lists them, inside other text.
    ...constants.headerMarkers.map((m) => [`the marker ${JSON.stringify(m)}`, [`# job ${m}end`, header(size)], true]),
    ['a JSON header after CRLF blank lines', ['\r', '\r', header(size)], true],
    ['a comment of another program', ['# generated by another program', header(size)], false],
    ['a comment with braces that are not JSON', ['# {not json}', header(size)], false],
    ['a comment line with ;', ['; # {"a":1}', header(size)], false],
    ['a byte-order mark before the header', ['\ufeff' + header(size)], false],
  ];
  for (const [name, first, isHeader] of cases) {
    await t.test(name, () => {
      const job = writeJob(dir, 'headed.gcode', [...first, ...body]);
      const r = run([job, '-o', path.join(dir, 'headed.png'), '--json']);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(DEFAULTS_LINE.test(r.stderr), !isHeader, r.stderr);
      assert.equal('warnings' in JSON.parse(r.stdout), !isHeader, 'the standard reading reports its warnings');
    });
  }
  await t.test('--header on a job without one', () => {
    const r = run([foreign, '--header', JSON.stringify(size), '-o', path.join(dir, 'given.png'), '--json']);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stderr, '');
    const want = toImageSync({ input: foreign, output: path.join(dir, 'given-want.png'), header: size });
    assert.deepEqual(bare(JSON.parse(r.stdout)), bare(want));
  });
});

test('--fit takes the keys of --header, but not the canvas it would set', () => {
  const out = path.join(dir, 'fit-header.png');
  const given = { powerFactor: 0.5, renderSize: { x: 0, y: 0, w: 100, h: 100 }, vectorAccel: 900 };
  const r = run([foreign, '--dialect', 'native', '--fit', '--header', JSON.stringify(given), '-o', out, '--json']);
  assert.equal(r.status, 0, r.stderr);
  const got = JSON.parse(r.stdout);
  assert.deepEqual(got.canvasSize, { width: 28, height: 22 }, 'the bounds plus the margins');
  // The same as a render with the canvas placed by hand.
  const want = toImageSync({
    input: foreign, output: path.join(dir, 'fit-header-want.png'),
    header: { powerFactor: 0.5, vectorAccel: 900, offset: { x: 12, y: 7 }, renderSize: { x: 0, y: 0, w: 18, h: 12 } },
  });
  assert.deepEqual(bare(got), bare(want));
  assert.ok(fs.readFileSync(out).equals(fs.readFileSync(path.join(dir, 'fit-header-want.png'))));
});

test('a job that burns nothing says why, and writes nothing', async (t) => {
  const cases = [
    ['no M3', ['G90', 'G0 X5 Y5', 'G1 X9 Y5 F1000', 'G0 X0 Y0'], 'the laser is never turned on \\(no M3 or M4\\)'],
    ['only rapid moves', ['M3 S500', 'G0 X5 Y5', 'G0 X9 Y9', 'M5'], 'only rapid moves \\(G0\\) while the laser is on'],
    ['power 0 throughout', ['M3 S0', 'G1 X5 Y5 F1000', 'M5 S1000'], 'the power is 0 throughout'],
  ];
  for (const [name, lines, why] of cases) {
    for (const flag of [[], ['--bounds-only']]) {
      await t.test(`${name} ${flag.join(' ')}`, () => {
        const dark = writeJob(dir, 'dark.nc', lines);
        const r = run([dark, ...flag]);
        assert.equal(r.status, 1);
        assert.equal(r.stdout, '');
        assert.match(r.stderr, new RegExp(`^laser-preview: .*nothing is drawn.*dark\\.nc.*: ${why}|^laser-preview: .*dark\\.nc: .*nothing is drawn: ${why}`, 'm'));
        assert.equal(fs.existsSync(path.join(dir, 'dark.png')), false);
        const json = run([dark, ...flag, '--json']);
        assert.equal(json.status, 1);
        assert.equal(JSON.parse(json.stdout).success, false, 'a failed run prints no success');
      });
    }
  }
});

test('a failed render exits with 1, says why on stderr and prints its failure with --json', async (t) => {
  const far = writeJob(dir, 'far.nc', ['G90', 'M3 S900', 'G1 X1 Y1 F600', 'G1 X90000 Y90000']);
  const SIDE = Math.floor(Math.sqrt(constants.defaultMaxPixels)) + 1;
  const pastLimit = writeJob(dir, 'pastLimit.gcode', [
    header({ renderSize: { x: 0, y: 0, w: SIDE - 10, h: SIDE - 10 }, powerFactor: 1 }), 'G90', 'G1 X1 Y1 S500 F600']);
  const cases = [
    ['a job that is not there', [path.join(dir, 'absent.gcode')], /absent\.gcode: Error: input file not found/],
    ['an output folder that is not there', [typical, '-o', path.join(dir, 'no-dir', 'x.png')], /Error: saveImage\([^]*laser-preview: .*Failed to save image/],
    ['a picture too large', [far, '--max-size', '0'],
      /far\.nc: no picture written: too large: at density 10 the picture would be 900100 x 900100 px \(810180010000 pixels\), more than can be rendered; --max-size 2048 /],
    // Just past the add-on's default pixel limit, and far within the 32-bit byte count.
    ['a picture just past the default pixel limit', [pastLimit, '--density', '1'],
      new RegExp(`pastLimit\\.gcode: no picture written: too large: at density 1 the picture would be ${SIDE} x ${SIDE} px \\(${SIDE * SIDE} pixels\\)`)],
  ];
  for (const [name, args, message] of cases) {
    await t.test(name, () => {
      const r = run(args);
      assert.equal(r.status, 1);
      assert.match(r.stderr, message);
      assert.equal(r.stdout, '');
      const json = run([...args, '--json']);
      assert.equal(json.status, 1);
      assert.equal(JSON.parse(json.stdout).success, false);
      assert.equal('savePath' in JSON.parse(json.stdout), false);
    });
  }
  await t.test('the same far job with the defaults', () => {
    const r = run([far, '-o', path.join(dir, 'far.png')]);
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stdout, /: 2047 x 2047 px, /);
  });
});

test('times print as h:mm:ss, and an infinite or absurd one as what it is', async (t) => {
  const cases = [
    ['minutes', ['M3 S500', 'G1 X100 F600', 'G1 X0'], /estimated time 0:00:1\d, /],
    ['hours', ['M3 S500', 'G1 X100000 F100', 'G1 X0'], /estimated time 16:40:00, /],
    ['absurd', ['M3 S500', 'G1 X1000000000 F100', 'G1 X0'], /: 2047 x 1 px, .*estimated time more than 10000 h \(6\.00e\+8 s: the job is likely misread\), /],
  ];
  for (const [name, lines, shown] of cases) {
    await t.test(name, () => {
      const r = run([writeJob(dir, 'timed.nc', lines), '-o', path.join(dir, 'timed.png')]);
      assert.equal(r.status, 0, r.stderr);
      assert.match(r.stdout, shown);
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
    [['--dialect', 'fanuc', typical], `--dialect: expected ${DIALECTS.join(' or ')}, got "fanuc"`],
    [['--max-size', '-1', typical], '--max-size: expected a whole number of pixels, 0 or more'],
    [['--max-size', '1.5', typical], '--max-size: expected a whole number of pixels'],
    [['--rapid-feed', '0', typical], '--rapid-feed: expected a number above 0'],
    [['--max-power', '-3', typical], '--max-power: expected a number of 0 or more'],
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
    '--no-auto-abs', '--material-mode', '--bounds-only', '--fit', '--header', '--fast-png', '--json', '--quiet', '--help',
    '--version', '--dialect', '--flip-y', '--no-flip-y', '--max-size', '--max-power', '--rapid-feed']) {
    assert.ok(h.stdout.includes(flag), flag);
  }
});

test('--version prints the package\'s version alone and exits 0, without loading the add-on', () => {
  const { version } = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8'));
  for (const args of [['--version'], [typical, '--version', '--density', '5'], ['--density', 'abc', '--version']]) {
    assert.deepEqual(run(args), { status: 0, stdout: `${version}\n`, stderr: '' }, args.join(' '));
  }
  // After "--" it is a job's name, and a value of its own is bad usage.
  assert.equal(run(['--', '--version']).status, 1);
  assert.equal(run(['--version=1']).status, 2);

  // A copy of the tool beside a package whose add-on does not load still
  // answers, with that package's version.
  const pkg = path.join(dir, 'unbuilt-package');
  fs.mkdirSync(path.join(pkg, 'bin'), { recursive: true });
  fs.copyFileSync(BIN, path.join(pkg, 'bin', 'laser-preview.js'));
  fs.writeFileSync(path.join(pkg, 'package.json'), JSON.stringify({ name: 'laser-preview', version: '9.8.7-rc.1' }));
  fs.writeFileSync(path.join(pkg, 'index.js'), 'throw new Error("no build of the add-on");\n');
  const r = spawnSync(process.execPath, [path.join(pkg, 'bin', 'laser-preview.js'), '--version'], { encoding: 'utf8', timeout: 60000 });
  assert.deepEqual([r.status, r.stdout, r.stderr], [0, '9.8.7-rc.1\n', '']);
  const help = spawnSync(process.execPath, [path.join(pkg, 'bin', 'laser-preview.js'), '--help'], { encoding: 'utf8', timeout: 60000 });
  assert.equal(help.status, 1, 'the help needs the add-on\'s option table');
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
