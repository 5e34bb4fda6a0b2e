'use strict';
// Shared helpers of the add-on tests: a temporary folder per test file, job
// files, a child node process whose standard output and error are captured
// byte for byte, and pictures to compare with what a call wrote.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const { after } = require('node:test');
const { decodePng } = require('./png');

const ROOT = path.resolve(__dirname, '..', '..', '..');

function addon() {
  return require(ROOT);
}

// A folder of its own for one test file, removed when the file's tests end.
function tempDir(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `laser-preview-${name}-`));
  after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A JSON header line.
function header(obj) {
  return '# ' + JSON.stringify(obj);
}

// Joins lines into a job text: every line ends with `eol`.
function job(lines, eol = '\n') {
  return lines.map((l) => l + eol).join('');
}

function writeJob(dir, name, lines, eol) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, Array.isArray(lines) ? job(lines, eol) : lines);
  return file;
}

// The job the system's description walks through.
const TYPICAL_JOB = [
  header({ renderSize: { x: 0, y: 0, w: 100, h: 50 }, powerFactor: 1 }),
  'G90',
  'G0 X10 Y10',
  'G1 X20 Y10 S500 F3000',
  'G1 X20 Y20',
];

// Runs `body` in a fresh node process with the add-on loaded as
// `toImageSync`. The body calls `report(value)` to hand a value back (it goes
// through fd 3, serialised with v8, so NaN, -0 and key order survive); the
// child writes nothing else to stdout or stderr, so those are the add-on's.
// `wrap` runs the child under another command first (e.g. a shell that sets
// a limit and then execs node).
function runChild(body, { cwd, timeout = 60000, env, wrap } = {}) {
  const script = `
    'use strict';
    const fs = require('fs');
    const v8 = require('v8');
    const { toImageSync } = require(${JSON.stringify(ROOT)});
    const __reports = [];
    function report(v) { __reports.push(v); }
    function call(...args) {
      try { const value = toImageSync(...args); report({ value }); return value; }
      catch (e) { report({ threw: true, name: e && e.name, message: e && e.message }); return undefined; }
    }
    try { ${body}\n } finally {
      fs.writeSync(3, v8.serialize(__reports).toString('base64'));
    }
  `;
  const argv = [process.execPath, '-e', script];
  const cmd = wrap ? [...wrap, ...argv] : argv;
  const r = spawnSync(cmd[0], cmd.slice(1), {
    cwd: cwd || os.tmpdir(),
    stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
    timeout,
    env: env || process.env,
    maxBuffer: 64 * 1024 * 1024,
  });
  const fd3 = r.output && r.output[3] ? r.output[3].toString() : '';
  return {
    status: r.status,
    signal: r.signal,
    error: r.error,
    stdout: r.stdout ? r.stdout.toString('latin1') : '',
    stderr: r.stderr ? r.stderr.toString('latin1') : '',
    reports: fd3 ? v8.deserialize(Buffer.from(fd3, 'base64')) : [],
  };
}

// One call in a child process; returns { value | threw, stdout, stderr, status }.
function callInChild(optionsSource, opts) {
  const r = runChild(`call(${optionsSource});`, opts);
  assert.equal(r.error, undefined, `child failed to run: ${r.error}`);
  assert.equal(r.signal, null, `child ended by signal ${r.signal}; stderr: ${r.stderr}`);
  assert.equal(r.status, 0, `child exited with ${r.status}; stderr: ${r.stderr}`);
  assert.equal(r.reports.length, 1);
  return { ...r.reports[0], stdout: r.stdout, stderr: r.stderr, status: r.status };
}

function readPng(file) {
  return decodePng(fs.readFileSync(file));
}

// A white opaque picture to draw expected pixels into.
function whiteImage(width, height) {
  return { width, height, rgba: Buffer.alloc(width * height * 4, 255) };
}

function setGray(img, x, y, level) {
  const o = (y * img.width + x) * 4;
  img.rgba[o] = img.rgba[o + 1] = img.rgba[o + 2] = level;
  img.rgba[o + 3] = 255;
}

function grayAt(img, x, y) {
  return img.rgba[(y * img.width + x) * 4];
}

// Compares two pictures pixel by pixel and names the first differences.
function assertSameImage(actual, expected, what = 'picture') {
  assert.equal(`${actual.width}x${actual.height}`, `${expected.width}x${expected.height}`, `${what}: size`);
  if (actual.rgba.equals(expected.rgba)) return;
  const diffs = [];
  let count = 0;
  for (let i = 0; i < expected.rgba.length; i += 4) {
    const a = actual.rgba.subarray(i, i + 4);
    const e = expected.rgba.subarray(i, i + 4);
    if (!a.equals(e)) {
      count++;
      if (diffs.length < 12) {
        const p = i / 4;
        diffs.push(`(${p % expected.width}, ${Math.floor(p / expected.width)}): got [${[...a]}] want [${[...e]}]`);
      }
    }
  }
  assert.fail(`${what}: ${count} pixels differ, first: ${diffs.join('; ')}`);
}

// The crop rectangle and size that the crop step gives for drawn bounds.
function cropOf({ left, top, right, bottom }, { density = 10, margin = 5, offsetX = 0, offsetY = 0, width, height, clipMargin = 0 }) {
  const L = left - offsetX + margin;
  const R = right - offsetX + margin;
  const T = top - offsetY + margin;
  const B = bottom - offsetY + margin;
  const x1 = Math.max(Math.ceil((Math.max(L, 0) - 0.8) * density), 0);
  const y1 = Math.max(Math.ceil((Math.max(T, 0) - 0.8) * density), 0);
  const x2 = Math.min(Math.ceil((R + 0.8) * density), width);
  const y2 = Math.min(Math.ceil((B + 0.8) * density), height);
  const cm = clipMargin > 0 ? Math.trunc(clipMargin) : 0;
  return { x1, y1, x2, y2, cm, width: x2 - x1 + 1 + 2 * cm, height: y2 - y1 + 1 + 2 * cm };
}

// Applies a crop to a full picture the way the crop step lays it out.
function cropImage(full, c) {
  const out = whiteImage(c.width, c.height);
  for (let r = c.y1; r < c.y2; r++) {
    for (let x = c.x1; x <= c.x2 && x < full.width; x++) {
      const s = (r * full.width + x) * 4;
      const d = ((r - c.y1 + c.cm) * out.width + (x - c.x1 + c.cm)) * 4;
      full.rgba.copy(out.rgba, d, s, s + 4);
    }
  }
  return out;
}

// The settings dump with the defaults of a call, with `changes` applied to
// the values (keys are the dump's labels).
const DUMP_FIELDS = [
  ['verbose', '1'], ['silent', '1'], ['density', '10'], ['rotateMode', '0'],
  ['offset', '0, 0, 0'], ['start', '0, 0, 0'], ['canvasWidth', '0'], ['canvasHeight', '0'],
  ['powerFactor', '0'], ['isBitmapMode', '0'], ['isWhiteMode', '0'], ['axis', '\0, \0'],
  ['swapXY', '0'], ['knifeTestMode', '0'], ['spotSize', '0.01'], ['antialiasing', '0'],
  ['fastDetectBounds', '0'], ['useFastLine', '0'], ['dynDensity', '10'], ['clipMargin', '0'],
  ['isMaterialMode', '0'], ['drawPointMode', '2'], ['drawPointSharpThreshold', '0.1'],
  ['bitmapMode', '0'], ['debug', '0'], ['clipImage', '1'], ['margin', '5'],
];

function dump(changes = {}) {
  for (const k of Object.keys(changes)) {
    if (!DUMP_FIELDS.some(([f]) => f === k)) throw new Error(`no dump field ${k}`);
  }
  return 'config: \n' + DUMP_FIELDS.map(([f, v]) => `\t${f}: ${f in changes ? changes[f] : v}\n`).join('');
}

module.exports = {
  ROOT, addon, tempDir, header, job, writeJob, TYPICAL_JOB, runChild, callInChild,
  readPng, whiteImage, setGray, grayAt, assertSameImage, cropOf, cropImage, dump,
};
