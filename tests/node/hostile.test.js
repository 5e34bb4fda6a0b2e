'use strict';
// The hostile-input table: absurd numbers in the job and in the options,
// header values beyond memory, junk files, a giant line, folders where files
// belong. Every call returns within its time limit with a result that makes
// sense, and never brings the process down. Each group runs in a child node
// process with a time limit, so a call that hangs fails its group instead of
// blocking the run.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, writeJob, header, readPng, runChild } = require('./helpers/common');

const dir = tempDir('hostile');
const SIZE = { renderSize: { x: 0, y: 0, w: 100, h: 100 }, powerFactor: 1 };
const HEAD = header(SIZE);
let n = 0;
const out = () => path.join(dir, `o${n++}.png`);

// The address space, in KiB, that a bare node of this release takes at
// start: newer lines reserve far more (about 1.3 GB for Node 24, 0.7 GB for
// Node 20), so a limit meant to leave the call a given amount counts from it.
function bareNodeKb() {
  const r = spawnSync(process.execPath, ['-e',
    "process.stdout.write(/VmSize:\\s*(\\d+)/.exec(require('fs').readFileSync('/proc/self/status', 'utf8'))[1])"],
  { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  return Number(r.stdout);
}

// Runs the calls of a group in one child, which is ended if a call does not
// return within the time limit; returns { name: { value, stderr } } where
// stderr is what that call wrote.
function runGroup(cases, { timeout = 60000 } = {}) {
  const body = `
    const cases = ${JSON.stringify(cases.map(([name, opts]) => [name, opts]), (k, v) =>
      typeof v === 'number' && !Number.isFinite(v) ? { $num: String(v) } : v)};
    const revive = (o) => JSON.parse(JSON.stringify(o), (k, v) =>
      v && typeof v === 'object' && '$num' in v ? Number(v.$num) : v);
    for (const [name, opts] of cases) {
      process.stderr.write('<<' + name + '>>\\n');
      let value;
      try { value = toImageSync(revive(opts)); } catch (e) { value = { threw: String(e) }; }
      report({ name, value });
    }
  `;
  const r = runChild(body, { timeout });
  const done = r.reports.map((x) => x.name);
  assert.equal(r.signal, null,
    `the child was ended by ${r.signal}: a call did not return in time; finished: ${JSON.stringify(done)}`);
  assert.equal(r.status, 0, `the child exited with ${r.status}; stderr: ${r.stderr.slice(-2000)}`);
  assert.equal(r.reports.length, cases.length);
  // Split standard error by the markers written before each call.
  const stderrOf = {};
  const parts = r.stderr.split(/^<<(.*)>>\n/m);
  for (let i = 1; i < parts.length; i += 2) stderrOf[parts[i]] = parts[i + 1];
  return Object.fromEntries(r.reports.map((x) => [x.name, { ...x, stderr: stderrOf[x.name] || '' }]));
}

const SUCCESS_KEYS = ['success', 'message', 'savePath', 'totalTime', 'totalLines', 'density',
  'strokeWidth', 'bounds', 'imageSize', 'canvasSize', 'antialiasing', 'fastDetectBounds'];

// A success object in full, with a PNG of its reported size at savePath.
function assertSuccessWithPicture(name, r) {
  const v = r.value;
  assert.deepEqual(Object.keys(v), SUCCESS_KEYS, `${name}: ${JSON.stringify(v)} ${r.stderr}`);
  assert.equal(v.success, true, name);
  assert.equal(typeof v.totalTime, 'number', name);
  assert.ok(!(v.totalTime < 0), `${name}: totalTime ${v.totalTime}`);
  const png = readPng(v.savePath);
  assert.equal(`${png.width}x${png.height}`, `${v.imageSize.width}x${v.imageSize.height}`, name);
  return png;
}

function assertFailure(name, r, message) {
  assert.deepEqual(r.value, { success: false, message }, `${name}: ${r.stderr}`);
}

const ALLOC_FAILED = 'Error: initImageBuffer() malloc imageData failed [imageWidth, imageHeight] = [';

test('coordinates that are not numbers, infinite or near the end of the double range', () => {
  const uAxis = header({ ...SIZE, rm: 0, keys: ['x', 'u'] });
  const jobs = {
    // "nan" is no decimal number: it reads 0.
    'X and Y spelt nan': [HEAD, 'G90', 'G1 X10 Y10 S500 F3000', 'G1 Xnan Ynan'],
    'an infinite y from a U word with rm 0': [uAxis, 'G90', 'G1 X10 Y10 S500 F3000', 'G1 U5'],
    'a NaN y from U0 with rm 0': [uAxis, 'G90', 'G1 X10 Y10 S500 F3000', 'G1 U0', 'G1 X30 Y30'],
    'X and Y 1e308': [HEAD, 'G90', 'G1 X10 Y10 S500 F3000', 'G1 X1e308 Y1e308', 'G1 X20 Y20'],
    'X and Y -1e308 without autoAbs': [HEAD, 'G90', 'G1 X10 Y10 S500 F3000', 'G1 X-1e308 Y-1e308', 'G1 X20 Y20'],
    'relative moves past the double range': [HEAD, 'G91', 'G1 X1e308 S500 F3000', 'G1 X1e308', 'G1 X-1e308'],
    'a number past the double range': [HEAD, 'G90', 'G1 X10 Y10 S500 F3000', 'G1 X1e400 Y5'],
  };
  const cases = Object.entries(jobs).map(([name, lines], i) => [name, {
    input: writeJob(dir, `coord-${i}.gcode`, lines), output: out(),
    ...(name.includes('without autoAbs') ? { autoAbs: false } : {}),
  }]);
  const got = runGroup(cases);
  for (const [name] of cases) {
    const r = got[name];
    // NaN coordinates make a NaN time: the estimate has no number to give.
    if (!name.includes('NaN') && !name.includes('past the double range')) {
      assert.ok(!Number.isNaN(r.value.totalTime), `${name}: totalTime NaN`);
    }
    const png = assertSuccessWithPicture(name, r);
    assert.ok(png.rgba.some((b, i) => i % 4 === 0 && b < 255), `${name}: nothing drawn`);
  }
  assert.deepEqual(got['X and Y spelt nan'].value.bounds, { left: 0, top: 0, right: 10, bottom: 10 });
  assert.equal(got['an infinite y from a U word with rm 0'].value.bounds.bottom, Infinity);
  assert.equal(got['X and Y 1e308'].value.bounds.right, 1e308);
  assert.equal(got['X and Y -1e308 without autoAbs'].value.bounds.left, -1e308);
  assert.equal(got['a number past the double range'].value.bounds.right, Infinity);
});

test('S, F and T words at 0, negative and 1e308', () => {
  const jobs = {
    S0: ['G1 X10 Y10 S0 F3000', 'G1 X20 Y20'],
    'S-5': ['G1 X10 Y10 S-5 F3000', 'G1 X20 Y20'],
    S1e308: ['G1 X10 Y10 S1e308 F3000', 'G1 X20 Y20'],
    F0: ['G1 X10 Y10 S500 F0', 'G1 X20 Y20'],
    'F-100': ['G1 X10 Y10 S500 F-100', 'G1 X20 Y20'],
    F1e308: ['G1 X10 Y10 S500 F1e308', 'G1 X20 Y20'],
    T0: ['G25 X10 Y10 S500 T0', 'G25 X20 Y20'],
    'T-5': ['G25 X10 Y10 S500 T-5', 'G25 X20 Y20'],
    T1e308: ['G25 X10 Y10 S500 T1e308', 'G25 X20 Y20'],
  };
  const cases = Object.entries(jobs).map(([name, lines], i) => [name, {
    input: writeJob(dir, `word-${i}.gcode`, [HEAD, 'G90', ...lines]), output: out(),
  }]);
  const got = runGroup(cases);
  for (const [name] of cases) {
    const r = got[name];
    assert.equal(r.value.success, true, `${name}: ${JSON.stringify(r.value)}`);
    assert.equal(typeof r.value.totalTime, 'number', name);
    assert.ok(Number.isFinite(r.value.totalTime), `${name}: totalTime ${r.value.totalTime}`);
    readPng(r.value.savePath);
  }
  // No power burns nothing: the bounds stay empty and the picture is whole.
  for (const name of ['S0', 'S-5']) {
    assert.deepEqual(got[name].value.bounds, { left: 1e10, top: 1e10, right: 0, bottom: 0 }, name);
    assert.deepEqual(got[name].value.imageSize, { width: 1100, height: 1100 }, name);
  }
  // A power beyond 1000 burns as 1000 does: black.
  const black = readPng(got.S1e308.value.savePath);
  assert.ok(black.rgba.some((b, i) => i % 4 === 0 && b === 0), 'S1e308 draws black');
  // A speed of 0 or less adds no travel time.
  assert.equal(got.F0.value.totalTime, got['F-100'].value.totalTime);
});

test('density, strokeWidth, sharpThreshold and clipMargin out of range', () => {
  const input = writeJob(dir, 'options.gcode',
    [HEAD, 'G90', 'G0 X10 Y10', 'G1 X20 Y10 S500 F3000', 'G1 X20 Y20', 'G25 X30 Y30']);
  const options = {
    'density 0': { density: 0 },
    'density -1': { density: -1 },
    'density NaN': { density: NaN },
    'density 1e9': { density: 1e9 },
    'strokeWidth 0': { strokeWidth: 0 },
    'strokeWidth -1': { strokeWidth: -1 },
    'strokeWidth NaN': { strokeWidth: NaN },
    'strokeWidth 1e6': { strokeWidth: 1e6 },
    'strokeWidth 1e6, no crop': { strokeWidth: 1e6, clipImage: false },
    'strokeWidth 1e6, darkening rule': { strokeWidth: 1e6, drawPointMode: 0 },
    'strokeWidth 1e6, coverage rule': { strokeWidth: 1e6, drawPointMode: 1 },
    'sharpThreshold NaN': { sharpThreshold: NaN },
    'clipMargin 1e12': { clipMargin: 1e12 },
    'clipMargin NaN': { clipMargin: NaN },
  };
  const cases = Object.entries(options).map(([name, o]) => [name, { input, output: out(), ...o }]);
  const got = runGroup(cases);

  // No picture can be made: each says why and the call fails to save.
  for (const name of ['density 0', 'density -1', 'density NaN', 'density 1e9']) {
    const r = got[name];
    assertFailure(name, r, 'Failed to save image');
    assert.match(r.stderr, /Image data is null\n$/, name);
  }
  for (const name of ['density -1', 'density NaN', 'density 1e9']) {
    assert.ok(got[name].stderr.includes(ALLOC_FAILED), `${name}: ${got[name].stderr}`);
  }
  for (const name of Object.keys(options).filter((k) => !k.startsWith('density'))) {
    assertSuccessWithPicture(name, got[name]);
  }
  // A footprint wider than the picture covers all of it.
  const wide = readPng(got['strokeWidth 1e6, no crop'].value.savePath);
  assert.equal(wide.width, 1100);
  assert.ok(wide.rgba.every((b, i) => (i % 4 === 3 ? b === 255 : b === 127)), 'strokeWidth 1e6 covers all');
  // A crop beyond memory is reported and the picture is saved uncropped.
  const huge = got['clipMargin 1e12'];
  assert.match(huge.stderr, /^Error: clipBound\(\) malloc imageData failed \[imageWidth, imageHeight\] = \[/m);
  assert.deepEqual(huge.value.imageSize, { width: 1100, height: 1100 });
  // A margin that is not a number is no margin.
  assert.deepEqual(got['clipMargin NaN'].value.imageSize, got['sharpThreshold NaN'].value.imageSize);
});

test('header values beyond memory or not numbers', () => {
  const rs = (w, h) => header({ renderSize: { x: 0, y: 0, w, h }, powerFactor: 1 });
  const jobs = {
    'renderSize w 1e12': [rs(1e12, 10)],
    'renderSize h -5': [rs(100, -5)],
    'renderSize w NaN': ['# {"renderSize":{"x":0,"y":0,"w":NaN,"h":10},"powerFactor":1}'],
    'renderSize w "NaN"': ['# {"renderSize":{"x":0,"y":0,"w":"NaN","h":10},"powerFactor":1}'],
    'renderSize x -1e308': [header({ renderSize: { x: -1e308, y: 0, w: 10, h: 10 }, powerFactor: 1 })],
    'density 0 in the header': [header({ ...SIZE, density: 0 }), 'G25 X10 Y10 S500', 'G25 X20 Y20'],
  };
  const cases = Object.entries(jobs).map(([name, lines], i) => [name, {
    input: writeJob(dir, `header-${i}.gcode`, [...lines, 'G90', 'G1 X10 Y10 S500 F3000']), output: out(),
  }]);
  const got = runGroup(cases);
  const w1e12 = got['renderSize w 1e12'];
  assertFailure('renderSize w 1e12', w1e12, 'Failed to save image');
  assert.ok(w1e12.stderr.startsWith(ALLOC_FAILED), w1e12.stderr);
  // A negative height still leaves the margins: 100 + 10 by -5 + 10 units.
  assert.deepEqual(assertSuccessWithPicture('h -5', got['renderSize h -5']).width > 0, true);
  assert.deepEqual(got['renderSize h -5'].value.canvasSize, { width: 110, height: 5 });
  for (const name of ['renderSize w NaN', 'renderSize w "NaN"']) {
    assertFailure(name, got[name], 'Failed to save image');
    assert.match(got[name].stderr, /^Error: parseConfig\(\) failed: \[json\.exception\./m, name);
  }
  assertSuccessWithPicture('x -1e308', got['renderSize x -1e308']);
  // Dots of 1/0 units cover the whole picture (the crop leaves its last row
  // white, as it always does).
  const dots = assertSuccessWithPicture('header density 0', got['density 0 in the header']);
  const rows = dots.rgba.subarray(0, (dots.height - 1) * dots.width * 4);
  assert.ok(rows.every((b, i) => (i % 4 === 3 ? b === 255 : b === 127)), 'dots cover all');
});

test('junk files, a giant line and folders in the place of files', () => {
  // Random bytes from a fixed seed, after a header and without one.
  let seed = 0x2545f491;
  const random = Buffer.alloc(1 << 20);
  for (let i = 0; i < random.length; i++) {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    random[i] = seed >>> 24;
  }
  const randomFile = path.join(dir, 'random.bin');
  fs.writeFileSync(randomFile, random);
  const randomWithHeader = path.join(dir, 'random-header.bin');
  fs.writeFileSync(randomWithHeader, Buffer.concat([Buffer.from(HEAD + '\n'), random]));

  // 100 MB in one line without a line feed, after a header and a move.
  const giant = path.join(dir, 'giant-line.gcode');
  const fd = fs.openSync(giant, 'w');
  fs.writeSync(fd, HEAD + '\nG1 X10 Y10 S500 F3000\n');
  const chunk = Buffer.alloc(1 << 20, 'X1 ');
  for (let i = 0; i < 100; i++) fs.writeSync(fd, chunk);
  fs.closeSync(fd);

  const outDir = path.join(dir, 'an-output-folder');
  fs.mkdirSync(outDir);
  const typical = writeJob(dir, 'typical-for-folder.gcode', [HEAD, 'G90', 'G1 X10 Y10 S500 F3000']);
  const cases = [
    ['random bytes', { input: randomFile, output: out() }],
    ['random bytes after a header', { input: randomWithHeader, output: out() }],
    ['a 100 MB line', { input: giant, output: out() }],
    ['a folder as input', { input: dir, output: out() }],
    ['a folder as output', { input: typical, output: outDir }],
  ];
  const got = runGroup(cases);
  assertFailure('random bytes', got['random bytes'], 'Failed to save image');
  assertSuccessWithPicture('random bytes after a header', got['random bytes after a header']);
  assert.ok(got['random bytes after a header'].value.totalLines > 1000);
  const g = got['a 100 MB line'];
  assertSuccessWithPicture('a 100 MB line', g);
  assert.equal(g.value.totalLines, 3);
  assertFailure('a folder as input', got['a folder as input'], 'Error: input file not found');
  const f = got['a folder as output'];
  assertFailure('a folder as output', f, 'Failed to save image');
  assert.ok(f.stderr.startsWith(`Error: saveImage("${outDir}")`), f.stderr);
  assert.ok(fs.statSync(outDir).isDirectory());
  assert.deepEqual(fs.readdirSync(outDir), []);
  fs.rmSync(giant);
});

test('a picture within the size rule that memory cannot hold', () => {
  // 30100 x 30100 pixels pass the 32-bit byte count, 3.6 GB that an address
  // space of 3 GB cannot hold: without the pixel limit the allocation failure
  // is reported and the call goes on to its end.
  const input = writeJob(dir, 'giant-canvas.gcode',
    [header({ renderSize: { x: 0, y: 0, w: 3000, h: 3000 }, powerFactor: 1 }), 'G90', 'G1 X10 Y10 S500 F3000']);
  const o = out();
  const r = runChild(`
    call({ input: ${JSON.stringify(input)}, output: ${JSON.stringify(o)}, maxPixels: 0 });
  `, { wrap: ['bash', '-c', 'ulimit -v 3000000 && exec "$@"', 'limit'] });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(r.reports[0].value, { success: false, message: 'Failed to save image' });
  assert.equal(r.stderr, `${ALLOC_FAILED}30100, 30100]\nError: saveImage("${o}") Image data is null\n`);
  assert.equal(fs.existsSync(o), false);
});

test('a line longer than the limit is passed over in bounded memory', () => {
  // 300 MB in one line with about 770 MB of address space beyond what a bare
  // node takes (1.5 GB in all on Node 20): the line is reported with its
  // number and skipped, the lines before and after it are taken.
  const input = path.join(dir, 'line-beyond-memory.gcode');
  const fd = fs.openSync(input, 'w');
  fs.writeSync(fd, `${HEAD}\nG90\nG1 X10 Y10 S500 F3000\n`);
  const chunk = Buffer.alloc(1 << 20, 'X1 ');
  for (let i = 0; i < 300; i++) fs.writeSync(fd, chunk);
  fs.writeSync(fd, '\nG1 X30 Y20\n');
  fs.closeSync(fd);
  const o = out();
  const r = runChild(`
    call({ input: ${JSON.stringify(input)}, output: ${JSON.stringify(o)} });
  `, { wrap: ['bash', '-c', `ulimit -v ${bareNodeKb() + 770000} && exec "$@"`, 'limit'] });
  fs.rmSync(input);
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, 'Error: processLine() line 4 is longer than 134217728 bytes, skipped\n');
  const v = r.reports[0].value;
  assertSuccessWithPicture('a line beyond the limit', r.reports[0]);
  assert.equal(v.totalLines, 4);
  assert.deepEqual(v.bounds, { left: 0, top: 0, right: 30, bottom: 20 });
});

// Runs one call on a job streamed into a FIFO by a shell command (nothing of
// it is written to the disk), under a limit of address space; reports the
// result and the peak resident memory of the child in MB.
function streamedCall(name, generate, { limitKB = 3000000, timeout = 60000 } = {}) {
  const fifo = path.join(dir, `${name}.fifo`);
  const o = out();
  fs.rmSync(fifo, { force: true });
  assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  const r = runChild(`
    call({ input: ${JSON.stringify(fifo)}, output: ${JSON.stringify(o)} });
    report(Number(/^VmHWM:\\s*(\\d+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) / 1024);
  `, {
    timeout,
    wrap: ['bash', '-c', `{ ${generate}; } > "$0" & ulimit -v ${limitKB} && exec "$@"`, fifo],
  });
  fs.rmSync(fifo, { force: true });
  assert.equal(r.signal, null, `${name}: ended by ${r.signal}; ${r.stderr.slice(0, 500)}`);
  assert.equal(r.status, 0, r.stderr.slice(0, 500));
  return { value: r.reports[0].value, peakMB: r.reports[1], stderr: r.stderr, output: o };
}

test('a stream of NUL bytes and a huge bad header line are passed over, not held', (t) => {
  const head = `printf '%s\\n' '${HEAD}' 'G90' 'G1 X10 Y10 S500 F3000'`;
  const tail = "printf '\\nG1 X30 Y20\\n'";
  const cases = {
    // What a job of /dev/zero gives, but with an end.
    'a GiB of NUL bytes': `${head}; head -c 1073741824 /dev/zero; ${tail}`,
    'a GiB-long bad header line': `${head}; printf '# {"renderSize":'; head -c 1073741824 /dev/zero | tr '\\0' 7; printf '}'; ${tail}`,
  };
  for (const [name, generate] of Object.entries(cases)) {
    const r = streamedCall(name.replace(/\W+/g, '-'), generate);
    assert.equal(r.stderr, 'Error: processLine() line 4 is longer than 134217728 bytes, skipped\n', name);
    assert.equal(r.value.success, true, name);
    assert.equal(r.value.totalLines, 4, name);
    assert.deepEqual(r.value.bounds, { left: 0, top: 0, right: 30, bottom: 20 }, name);
    // The line buffer stays within the limit and a doubling: 128 + 64 MiB.
    assert.ok(r.peakMB < 400, `${name}: peak ${r.peakMB.toFixed(0)} MB`);
    t.diagnostic(`${name}: peak memory ${r.peakMB.toFixed(0)} MB`);
  }
});

test('a bad header line is echoed cut, with its length', (t) => {
  // 16 MiB of a string without its closing quote: the parser quotes all of
  // it back; both lines of the error are cut to a few hundred bytes.
  const generate = `printf '%s\\n' '${HEAD}' 'G90'; printf '# {"a":"'; head -c 16777216 /dev/zero | tr '\\0' a; printf '}\\nG1 X10 Y10 S500 F3000\\n'`;
  const r = streamedCall('bad-header-echo', generate);
  const lines = r.stderr.split('\n');
  assert.equal(lines.length, 3, r.stderr.slice(0, 1000));
  assert.match(lines[0], /^Line 3: # \{"a":"a{192}\.\.\. \(16777225 bytes in all\)$/);
  assert.match(lines[1], /^Error: parseConfig\(\) failed: \[json\.exception\.parse_error\.101\] .{100,200}\.\.\. \(\d{8} bytes in all\)$/);
  assert.equal(r.value.success, true);
  assert.equal(r.value.totalLines, 4);
  t.diagnostic(`peak memory ${r.peakMB.toFixed(0)} MB`);
});

test('maxPixels refuses a larger picture and 0 lifts the limit', () => {
  const job = (w, h) => writeJob(dir, `pixels-${w}x${h}.gcode`,
    [header({ renderSize: { x: 0, y: 0, w, h }, powerFactor: 1 }), 'G90', 'G1 X1 Y1 S500 F3000']);
  const cases = [
    // 16383 x 16383 with the margins of 5 units at density 1: the default's edge.
    ['the default limit', { input: job(16373, 16373) }, null],
    ['one row past the default', { input: job(16373, 16374) }, '[16383, 16384], more than maxPixels (268402689 pixels)'],
    ['a limit of the caller', { input: job(10, 10), maxPixels: 399 }, '[20, 20], more than maxPixels (399 pixels)'],
    ['at the caller\'s limit', { input: job(10, 10), maxPixels: 400 }, null],
    ['no limit', { input: job(16373, 16374), maxPixels: 0, fastDetectBounds: true }, null],
    ['NaN keeps the default', { input: job(16373, 16374), maxPixels: NaN }, '[16383, 16384], more than maxPixels (268402689 pixels)'],
  ].map(([name, o, line]) => [name, { density: 1, clipImage: false, output: out(), ...o }, line]);
  const got = runGroup(cases.map(([name, o]) => [name, o]), { timeout: 100000 });
  for (const [name, o, line] of cases) {
    const r = got[name];
    if (line) {
      assertFailure(name, r, 'Failed to save image');
      assert.equal(r.stderr, `${ALLOC_FAILED}${line.slice(1)}\nError: saveImage("${o.output}") Image data is null\n`, name);
    } else {
      assert.equal(r.value.success, true, `${name}: ${r.stderr}`);
      assert.equal(r.stderr, '', name);
    }
  }
  assert.deepEqual(got['the default limit'].value.imageSize, { width: 16383, height: 16383 });
  assert.deepEqual(got['no limit'].value.imageSize, { width: 16383, height: 16384 });
});
