#!/usr/bin/env node
'use strict';
// laser-preview: renders a laser G-code job to a PNG preview from the shell
// and prints one line about it (or the result object with --json).
//
// Exit status: 0 the picture (or the bounds) is there, 1 the render failed,
// 2 bad usage.

const fs = require('fs');
const os = require('os');
const path = require('path');

const SYNOPSIS = 'usage: laser-preview JOB [-o OUT.png] [--density N] [--stroke-width N] [--draw-point-mode N]\n' +
  '                     [--sharp-threshold N] [--clip-margin N] [--no-clip] [--no-auto-abs]\n' +
  '                     [--material-mode] [--bounds-only] [--fit] [--header JSON] [--fast-png]\n' +
  '                     [--json] [--quiet] [--help]';

// The line shown after a usage error.
const USAGE = 'usage: laser-preview JOB [-o OUT.png] [options]   (laser-preview --help lists them)';

const HELP = `${SYNOPSIS}

Renders the G-code job JOB to a PNG preview and prints one line: the picture
size, the drawn bounds in job units, the estimated running time, the number of
lines and how long the render took.

  -o, --output OUT.png   where to write the picture (default: JOB with .png in
                         place of its extension)
  --density N            pixels per job unit (default 10)
  --stroke-width N       side of a line's square footprint in job units
                         (default 0.01)
  --draw-point-mode N    pixel rule: 2 sharp (default), 0 coverage darkening,
                         other values coverage with overwrite
  --sharp-threshold N    edge threshold of the sharp rule in pixels (default 0.1)
  --clip-margin N        white border in pixels around the cropped picture
                         (default 0)
  --no-clip              keep the whole canvas instead of cropping to the drawing
  --no-auto-abs          take negative X and Y values as they stand in
                         absolute mode
  --material-mode        use the feed-dependent grey-level rule
  --bounds-only          only find the drawn bounds and count the lines; no
                         picture is written
  --fit                  for a job without a header: find the drawn bounds
                         first, then render on a canvas of that size with
                         "powerFactor" 1 (unless --header gives one)
  --header JSON          a JSON object taken as a header line before the job's
                         first line, e.g.
                         '{"renderSize":{"x":0,"y":0,"w":100,"h":80},"powerFactor":1}'
  --fast-png             write an 8-bit grey PNG with a faster encoder
  --json                 print the result object as JSON instead of the line
  --quiet                print nothing on success (errors still go to stderr)
  -h, --help             show this help

A progress bar is shown on standard error when it is a terminal and the job
is larger than a megabyte.
Exit status: 0 success, 1 the render failed, 2 bad usage.`;

class UsageError extends Error {}

const DECIMAL = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;

// Options that take a number: the add-on's key and what a value must be.
const NUMBERS = {
  '--density': { key: 'density', ok: (v) => v > 0, want: 'a number above 0' },
  '--stroke-width': { key: 'strokeWidth', ok: (v) => v >= 0, want: 'a number of 0 or more' },
  '--draw-point-mode': { key: 'drawPointMode', ok: (v) => Number.isInteger(v) && Math.abs(v) <= 2 ** 31 - 1, want: 'a whole number' },
  '--sharp-threshold': { key: 'sharpThreshold', ok: (v) => v >= 0, want: 'a number of 0 or more' },
  '--clip-margin': { key: 'clipMargin', ok: (v) => Number.isInteger(v) && v >= 0 && v <= 2 ** 31 - 1, want: 'a whole number of pixels, 0 or more' },
};

// Switches: the add-on's key and the value they set, or a setting of the tool.
const SWITCHES = {
  '--no-clip': ['clipImage', false],
  '--no-auto-abs': ['autoAbs', false],
  '--material-mode': ['isMaterialMode', true],
  '--bounds-only': ['fastDetectBounds', true],
  '--fast-png': ['fastPng', true],
  '--fit': ['fit'],
  '--json': ['json'],
  '--quiet': ['quiet'],
  '--help': ['help'],
  '-h': ['help'],
};

function parseNumber(name, text) {
  const rule = NUMBERS[name];
  const value = Number(text);
  if (!DECIMAL.test(text) || !Number.isFinite(value) || !rule.ok(value)) {
    throw new UsageError(`${name}: expected ${rule.want}, got ${JSON.stringify(text)}`);
  }
  return value;
}

function parseHeader(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch (err) {
    throw new UsageError(`--header: not valid JSON (${err.message})`);
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new UsageError('--header: expected a JSON object, e.g. \'{"renderSize":{"x":0,"y":0,"w":100,"h":80},"powerFactor":1}\'');
  }
  return value;
}

// The command line as { job, output, options, header, fit, json, quiet, help }.
function parseArgs(argv) {
  const cli = { jobs: [], output: null, options: {}, header: null, fit: false, json: false, quiet: false, help: false };
  let onlyFiles = false;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (onlyFiles || arg === '-' || !arg.startsWith('-')) {
      cli.jobs.push(arg);
      continue;
    }
    if (arg === '--') {
      onlyFiles = true;
      continue;
    }
    const eq = arg.startsWith('--') ? arg.indexOf('=') : -1;
    const name = eq > 0 ? arg.slice(0, eq) : arg;
    const takesValue = name in NUMBERS || name === '--header' || name === '-o' || name === '--output';
    if (!takesValue) {
      if (!(name in SWITCHES)) throw new UsageError(`unknown option ${name}`);
      if (eq > 0) throw new UsageError(`${name} takes no value`);
      const [key, value] = SWITCHES[name];
      if (value === undefined) cli[key] = true;
      else cli.options[key] = value;
      continue;
    }
    let value;
    if (eq > 0) {
      value = arg.slice(eq + 1);
    } else {
      if (i + 1 >= argv.length) throw new UsageError(`${name} needs a value`);
      value = argv[++i];
    }
    if (name in NUMBERS) cli.options[NUMBERS[name].key] = parseNumber(name, value);
    else if (name === '--header') cli.header = parseHeader(value);
    else if (value === '') throw new UsageError(`${name} needs a file name`);
    else cli.output = value;
  }
  if (cli.help) return cli;
  if (cli.jobs.length === 0) throw new UsageError('no job file given');
  if (cli.jobs.length > 1) throw new UsageError(`one job file at a time (got ${cli.jobs.length})`);
  if (cli.fit && cli.options.fastDetectBounds) throw new UsageError('--fit and --bounds-only do not go together');
  cli.job = cli.jobs[0];
  if (cli.output === null) {
    const { dir, name } = path.parse(cli.job);
    cli.output = path.join(dir, name + '.png');
  }
  if (path.resolve(cli.output) === path.resolve(cli.job)) {
    throw new UsageError('the picture would replace the job file; name another with -o');
  }
  return cli;
}

// --- output ------------------------------------------------------------------

function num(v) {
  return String(Number.isFinite(v) ? +v.toFixed(3) : v);
}

function clock(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return 'unknown';
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return `${h}:${String(m).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

function drewSomething({ left, top, right, bottom }) {
  return left <= right && top <= bottom;
}

function boundsText(b) {
  if (!drewSomething(b)) return 'nothing drawn';
  return `bounds ${num(b.left)},${num(b.top)} to ${num(b.right)},${num(b.bottom)} (${num(b.right - b.left)} x ${num(b.bottom - b.top)})`;
}

function summary(cli, r, wallMs) {
  const took = `${(wallMs / 1000).toFixed(wallMs < 10000 ? 2 : 1)} s`;
  // A bounds pass times nothing, so it has no estimate to show.
  if (r.fastDetectBounds) return `${cli.job}: ${boundsText(r.bounds)}, ${r.totalLines} lines, ${took} (bounds only, no picture written)`;
  return `wrote ${r.savePath}: ${r.imageSize.width} x ${r.imageSize.height} px, ${boundsText(r.bounds)}, ` +
    `estimated time ${clock(r.totalTime)}, ${r.totalLines} lines, ${took}`;
}

// The renderer keeps its picture in one buffer whose byte count must fit in
// 32 bits; a canvas of the drawn bounds beyond that is refused here with a
// message a user can act on.
function fitTooLarge(cli, b, density) {
  const margin = 5;
  const across = (b.left < 0 ? b.right - b.left : b.right) + 2 * margin;
  const down = (b.top < 0 ? b.bottom - b.top : b.bottom) + 2 * margin;
  const width = Math.trunc(across * density);
  const height = Math.trunc(down * density);
  if (width * height * 4 < 2 ** 32) return null;
  return `the drawing reaches from ${num(b.left)},${num(b.top)} to ${num(b.right)},${num(b.bottom)}; ` +
    `at density ${num(density)} its canvas would be ${width} x ${height} px, too large to render. ` +
    'Lower --density, or check the job: a line the renderer reads as a far move widens the bounds';
}

// A bar on standard error, redrawn on each report (the add-on sends at most
// about ten a second).
function progressBar(label) {
  const width = 30;
  return {
    update(fraction) {
      const k = Math.max(0, Math.min(width, Math.round(fraction * width)));
      process.stderr.write(`\r${label} [${'#'.repeat(k)}${'.'.repeat(width - k)}] ${String(Math.floor(fraction * 100)).padStart(3)}%`);
    },
    clear() {
      process.stderr.write('\r\x1b[K');
    },
  };
}

// --- running -----------------------------------------------------------------

const BAR_MIN_BYTES = 1 << 20;

// One call of toImage. The rendering prints an "input file : " line on file
// descriptor 1 with C stdio; the tool's standard output is for its own line
// or JSON, so descriptor 1 points at the null device while the call runs.
async function render(addon, options, showBar, label) {
  const bar = showBar ? progressBar(label) : null;
  const sink = fs.openSync(os.devNull, 'w');
  const saved = addon._tool.redirectStdout(sink);
  fs.closeSync(sink);
  try {
    return await addon.toImage(options, bar ? (fraction) => bar.update(fraction) : undefined);
  } finally {
    addon._tool.restoreStdout(saved);
    if (bar) bar.clear();
  }
}

function fail(message) {
  process.stderr.write(`laser-preview: ${message}\n`);
  return 1;
}

async function main(argv) {
  let cli;
  try {
    cli = parseArgs(argv);
  } catch (err) {
    if (!(err instanceof UsageError)) throw err;
    process.stderr.write(`laser-preview: ${err.message}\n${USAGE}\n`);
    return 2;
  }
  if (cli.help) {
    process.stdout.write(HELP + '\n');
    return 0;
  }

  // Loaded only now, so that --help and usage errors work without a build.
  require('..'); // says what to do when the add-on is not built
  const addon = require(path.join(__dirname, '..', 'build', 'Release', 'addon.node'));

  let size = 0;
  try {
    size = fs.statSync(cli.job).size;
  } catch {
    // The add-on reports a job it cannot open.
  }
  const showBar = !cli.quiet && Boolean(process.stderr.isTTY) && size > BAR_MIN_BYTES;
  const options = { ...cli.options, input: cli.job, output: cli.output };
  if (cli.header) options.header = cli.header;

  const started = process.hrtime.bigint();
  let result;
  if (cli.fit) {
    const bounds = await render(addon, { ...options, fastDetectBounds: true }, showBar, 'bounds');
    if (typeof bounds !== 'object' || !bounds.success) {
      result = bounds;
    } else if (!drewSomething(bounds.bounds)) {
      if (cli.json) process.stdout.write(JSON.stringify(bounds, null, 2) + '\n');
      return fail(`nothing is drawn in ${cli.job} (no burning move), so there is nothing to fit`);
    } else {
      const tooLarge = fitTooLarge(cli, bounds.bounds, options.density === undefined ? 10 : options.density);
      if (tooLarge) {
        if (cli.json) process.stdout.write(JSON.stringify(bounds, null, 2) + '\n');
        return fail(tooLarge);
      }
      const { left, top, right, bottom } = bounds.bounds;
      const header = { powerFactor: 1, ...cli.header, renderSize: { x: left, y: top, w: right - left, h: bottom - top } };
      result = await render(addon, { ...options, header }, showBar, 'render');
    }
  } else {
    result = await render(addon, options, showBar, 'render');
  }
  const wallMs = Number(process.hrtime.bigint() - started) / 1e6;

  if (cli.json) process.stdout.write(JSON.stringify(result, null, 2) + '\n');
  if (typeof result !== 'object') return fail(String(result));
  if (!result.success) {
    let hint = '';
    if (result.message === 'Failed to save image' && !cli.fit && !cli.header) {
      hint = ' (a job without a header line that sizes the picture gets none: --fit sizes it from the drawing)';
    }
    return fail(`${cli.job}: ${result.message}${hint}`);
  }
  if (result.fastDetectBounds && !drewSomething(result.bounds)) {
    return fail(`nothing is drawn in ${cli.job} (no burning move), so it has no bounds`);
  }
  if (!cli.json && !cli.quiet) process.stdout.write(summary(cli, result, wallMs) + '\n');
  return 0;
}

main(process.argv.slice(2)).then(
  (code) => { process.exitCode = code; },
  (err) => {
    process.stderr.write(`laser-preview: ${err && err.stack ? err.stack : err}\n`);
    process.exitCode = 1;
  },
);
