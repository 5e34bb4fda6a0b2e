#!/usr/bin/env node
'use strict';
// laser-preview: renders a laser G-code job to a PNG preview from the shell
// and prints one line about it (or the result object with --json).
//
// Exit status: 0 the picture (or the bounds) is there, 1 the render failed,
// 2 bad usage.

const fs = require('fs');
const path = require('path');

// The tool's own arguments, which set no option of a call: the output comes
// before the options' arguments in the help, the switches after them. A
// switch sets the tool's setting of its name.
const OUTPUT_ARG = {
  flag: '-o, --output', synopsis: '-o', valueName: 'OUT.png',
  help: 'where to write the picture (default: JOB with .png in place of its extension)',
};
const TOOL_SWITCHES = [
  { flag: '--json', setting: 'json', help: 'print the result object as JSON instead of the line' },
  { flag: '--quiet', setting: 'quiet', help: 'print nothing on success (errors still go to stderr)' },
  { flag: '-h, --help', synopsis: '--help', setting: 'help', help: 'show this help' },
  { flag: '--version', setting: 'version', help: 'print the version of laser-preview' },
];

const INT32_MAX = 2 ** 31 - 1;

// What a number given for an option must be, by the rule its table row names.
const RULES = {
  any: () => true,
  positive: (v) => v > 0,
  nonNegative: (v) => v >= 0,
  whole: (v) => Number.isInteger(v) && Math.abs(v) <= INT32_MAX,
  wholeNonNegative: (v) => Number.isInteger(v) && v >= 0 && v <= INT32_MAX,
};

// The tool's arguments, those that set options made from the add-on's option
// table (rows in its order, a row's flag and then its off switch):
//   numbers:   flag -> { key, ok, want } for a number option
//   values:    flag -> the row of an option that takes a text (the header)
//   switches:  flag -> [key, value] for a boolean option, or [setting] of the tool
//   described: [{ flag, valueName, help }] in the order the help lists them
//   defaults:  option name -> its default
function argumentsOf(table) {
  const numbers = {};
  const values = {};
  const switches = {};
  const described = [OUTPUT_ARG];
  const defaults = {};
  for (const row of table) {
    defaults[row.name] = row.default;
    if (row.flag && (row.kind === 'boolean' || row.kind === 'maybeBoolean')) {
      switches[row.flag] = [row.name, true];
      described.push({ flag: row.flag, help: row.help });
    } else if (row.flag && (row.kind === 'number' || row.kind === 'int32')) {
      numbers[row.flag] = { key: row.name, ok: RULES[row.rule], want: row.want };
      described.push({ flag: row.flag, valueName: row.valueName, help: `${row.help} (default\u00a0${row.default})` });
    } else if (row.flag) {
      values[row.flag] = row;
      described.push({ flag: row.flag, valueName: row.valueName, help: row.help });
    }
    if (row.offFlag) {
      switches[row.offFlag] = [row.name, false];
      described.push({ flag: row.offFlag, help: row.offHelp });
    }
  }
  for (const own of TOOL_SWITCHES) {
    for (const flag of own.flag.split(', ')) switches[flag] = [own.setting];
    described.push(own);
  }
  return { numbers, values, switches, described, defaults };
}

// Greedy word wrap: words joined by blanks into lines of at most `width`
// characters after `indent`; a word longer than a line gets one of its own.
// A no-break space keeps two words together and comes out as a blank.
function wrap(text, width, indent) {
  const lines = [];
  let line = '';
  for (const word of text.split(' ')) {
    if (line && indent + line.length + 1 + word.length > width) {
      lines.push(line);
      line = word;
    } else {
      line = line ? `${line} ${word}` : word;
    }
  }
  lines.push(line);
  return lines.map((l) => l.replace(/\u00a0/g, ' '));
}

function synopsis(args) {
  const items = ['JOB', ...args.described.map((a) => {
    return `[${a.synopsis || a.flag}${a.valueName ? '\u00a0' + a.valueName : ''}]`;
  })];
  const lead = 'usage: laser-preview ';
  return lead + wrap(items.join(' '), 100, lead.length).join('\n' + ' '.repeat(lead.length));
}

// The line shown after a usage error.
const USAGE = 'usage: laser-preview JOB [-o OUT.png] [options]   (laser-preview --help lists them)';

function helpText(args) {
  const column = 25;
  const entries = args.described.map((a) => {
    const left = `  ${a.flag}${a.valueName ? ' ' + a.valueName : ''}`;
    const text = wrap(a.help, 79, column);
    const first = left.length + 1 <= column ? left.padEnd(column) + text.shift() : left;
    return [first, ...text.map((t) => ' '.repeat(column) + t)].join('\n');
  });
  return `${synopsis(args)}

Renders the G-code job JOB to a PNG preview and prints one line: the picture
size, the drawn bounds in job units, the estimated running time, the number of
lines and how long the render took.

${entries.join('\n')}

A job without a header line of its own (its first non-empty line is not a
"#" line with a JSON object or a marker) is read with --dialect grbl --fit
--max-size 2048, each unless given; standard error says which. A job with a
header line is read as it stands.

A progress bar is shown on standard error when it is a terminal and the job
is larger than a megabyte.
Exit status: 0 success, 1 the render failed, 2 bad usage.`;
}

class UsageError extends Error {}

const DECIMAL = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;

function parseNumber(rule, name, text) {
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

// The command line as { job, output, options, header, json, quiet, help, version }.
function parseArgs(args, argv) {
  const { numbers, values, switches } = args;
  const cli = { jobs: [], output: null, options: {}, header: null, json: false, quiet: false, help: false, version: false };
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
    const takesValue = name in numbers || name in values || name === '-o' || name === '--output';
    if (!takesValue) {
      if (!(name in switches)) throw new UsageError(`unknown option ${name}`);
      if (eq > 0) throw new UsageError(`${name} takes no value`);
      const [key, value] = switches[name];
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
    if (name in numbers) cli.options[numbers[name].key] = parseNumber(numbers[name], name, value);
    else if (name in values && values[name].name === 'header') cli.header = parseHeader(value);
    else if (name in values && values[name].choices && !values[name].choices.includes(value)) {
      throw new UsageError(`${name}: expected ${values[name].choices.join(' or ')}, got ${JSON.stringify(value)}`);
    } else if (name in values) cli.options[values[name].name] = value;
    else if (value === '') throw new UsageError(`${name} needs a file name`);
    else cli.output = value;
  }
  if (cli.help) return cli;
  if (cli.jobs.length === 0) throw new UsageError('no job file given');
  if (cli.jobs.length > 1) throw new UsageError(`one job file at a time (got ${cli.jobs.length})`);
  cli.job = cli.jobs[0];
  if (cli.output === null) {
    const { dir, name } = path.parse(cli.job);
    cli.output = path.join(dir, name + '.png');
  }
  if (path.resolve(cli.output) === path.resolve(cli.job) || sameFile(cli.output, cli.job)) {
    throw new UsageError('the picture would replace the job file; name another with -o');
  }
  return cli;
}

// Whether the output path leads to the job's own regular file (through a
// link or as a hard link): the same device and inode.
function sameFile(output, job) {
  try {
    const o = fs.statSync(output);
    const j = fs.statSync(job);
    return o.isFile() && o.dev === j.dev && o.ino === j.ino;
  } catch {
    return false;
  }
}

// --- output ------------------------------------------------------------------

function num(v) {
  return String(Number.isFinite(v) ? +v.toFixed(3) : v);
}

// Beyond this a time estimate tells of a misread job, not of a job's length.
const ABSURD_HOURS = 10000;

// A time estimate as h:mm:ss; one that is not a number, infinite, negative
// or absurdly long is shown as what it is.
function clock(seconds) {
  if (Number.isNaN(seconds)) return 'not a number (NaN)';
  if (seconds === Infinity) return 'infinite';
  if (seconds < 0) return `negative (${seconds} s)`;
  if (seconds > ABSURD_HOURS * 3600) {
    return `more than ${ABSURD_HOURS} h (${seconds.toPrecision(3)} s: the job is likely misread)`;
  }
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

// Why a run failed to write its picture, from a survey of the job (its first
// pass alone): nothing drawn, a picture too large, or neither (the PNG could
// not be written; the add-on's line above says why).
function whyNoPicture(addon, options) {
  let survey;
  try {
    survey = addon._tool.survey(options);
  } catch {
    return null;
  }
  if (typeof survey !== 'object' || !survey.opened) return null;
  if (!survey.drawn) return `nothing is drawn: ${survey.nothingDrawn}`;
  const { canvasWidth: w, canvasHeight: h } = survey;
  if (w === 0 || h === 0) {
    return 'no header line sizes the picture; --fit sizes it from the drawing';
  }
  const limit = options.maxPixels === undefined ? addon.constants.defaultMaxPixels : options.maxPixels;
  if (w * h * 4 > 2 ** 32 - 1 || (limit > 0 && w * h > limit)) {
    const side = Math.max(w, h);
    const suggest = Math.min(2048, Math.max(1, Math.floor(side / 2)));
    return `too large: at density ${num(survey.density)} the picture would be ${w} x ${h} px ` +
      `(${w * h} pixels), more than can be rendered; --max-size ${suggest} keeps its longer side ` +
      `within ${suggest} px` + (options.fit ? '' : ' (with --fit the canvas is the drawing alone)');
  }
  return null;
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

// --- the job's own header ---------------------------------------------------

// How a job without a header line is read unless the command line says
// otherwise: [option, value, the flag that says so].
const STANDARD_DEFAULTS = [
  ['dialect', 'grbl', '--dialect grbl'],
  ['fit', true, '--fit'],
  ['maxSize', 2048, '--max-size 2048'],
];

// The job's first non-empty line (without its line end), as bytes read as
// Latin-1; null when it has none or cannot be read. Reads no further than
// that line, and at most 16 MiB.
function firstLine(job) {
  let fd;
  try {
    fd = fs.openSync(job, 'r');
    const chunk = Buffer.alloc(1 << 16);
    let pending = '';
    for (let pos = 0; pos < 1 << 24;) {
      const n = fs.readSync(fd, chunk, 0, chunk.length, pos);
      if (n === 0) break;
      pos += n;
      pending += chunk.toString('latin1', 0, n);
      const lines = pending.split('\n');
      pending = lines.pop();
      for (const line of lines) {
        const bare = line.endsWith('\r') ? line.slice(0, -1) : line;
        if (bare !== '') return bare;
      }
    }
    return pending.replace(/\r$/, '') || null;
  } catch {
    return null;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// Whether a job has a header line of its own: its first non-empty line is a
// "#" line the native reading takes as one, a JSON object or one of the
// add-on's header markers. A "#" line of other text is a comment some
// programs write, not a header.
function jobHasHeader(addon, job) {
  const line = firstLine(job);
  if (line === null || !line.startsWith('#')) return false;
  const open = line.indexOf('{');
  const close = line.lastIndexOf('}');
  if (open >= 0 && close >= 0) {
    try {
      const value = JSON.parse(line.slice(open, close + 1));
      return value !== null && typeof value === 'object' && !Array.isArray(value);
    } catch {
      return false;
    }
  }
  return addon.constants.headerMarkers.some((m) => line.includes(m));
}

// --- running -----------------------------------------------------------------

const BAR_MIN_BYTES = 1 << 20;

// One call of toImage. The rendering prints an "input file : " line on file
// descriptor 1 with C stdio; the tool's standard output is for its own line
// or JSON, so descriptor 1 points at the null device while the call runs.
async function render(addon, options, showBar, label) {
  const bar = showBar ? progressBar(label) : null;
  addon._tool.redirectStdout();
  try {
    return await addon.toImage(options, bar ? (fraction) => bar.update(fraction) : undefined);
  } finally {
    addon._tool.restoreStdout();
    if (bar) bar.clear();
  }
}

function fail(message) {
  process.stderr.write(`laser-preview: ${message}\n`);
  return 1;
}

// --version anywhere before a "--" prints the package's version and nothing
// else, without loading the add-on: it answers also where no build loads.
function wantsVersion(argv) {
  const end = argv.indexOf('--');
  return (end === -1 ? argv : argv.slice(0, end)).includes('--version');
}

async function main(argv) {
  if (wantsVersion(argv)) {
    process.stdout.write(require('../package.json').version + '\n');
    return 0;
  }
  // Loaded first: the arguments that set options come from its option table.
  // The binary index.js loaded (a build or a prebuilt one), for its private
  // _tool object too; the module says what to do when none loads.
  const addon = require('..')._addon;
  const args = argumentsOf(addon._tool.options);

  let cli;
  try {
    cli = parseArgs(args, argv);
  } catch (err) {
    if (!(err instanceof UsageError)) throw err;
    process.stderr.write(`laser-preview: ${err.message}\n${USAGE}\n`);
    return 2;
  }
  if (cli.help) {
    process.stdout.write(helpText(args) + '\n');
    return 0;
  }

  let stat = null;
  try {
    stat = fs.statSync(cli.job);
  } catch {
    // The add-on reports a job it cannot open.
  }
  const regular = Boolean(stat && stat.isFile());
  const showBar = !cli.quiet && Boolean(process.stderr.isTTY) && regular && stat.size > BAR_MIN_BYTES;
  const options = { ...cli.options, input: cli.job, output: cli.output };
  if (cli.header) options.header = cli.header;

  // A job without a header line of its own comes from other software: it is
  // read as standard G-code on a canvas of its drawing, unless the command
  // line says otherwise. A pipe is not read ahead, so it is taken as one too.
  const header = cli.header ? true : regular ? jobHasHeader(addon, cli.job) : false;
  if (!header) {
    const chosen = [];
    for (const [key, value, flag] of STANDARD_DEFAULTS) {
      if (options[key] !== undefined) continue;
      if (options.fastDetectBounds && key !== 'dialect') continue; // a bounds pass fits nothing
      options[key] = value;
      chosen.push(flag);
    }
    if (chosen.length > 0 && !cli.quiet && stat) {
      const what = stat && !regular ? 'is not a regular file and is not read ahead' : 'has no header line';
      process.stderr.write(`laser-preview: ${cli.job} ${what}: reading it with ${chosen.join(' ')}\n`);
    }
  }

  const started = process.hrtime.bigint();
  const result = await render(addon, options, showBar, options.fit ? 'fit and render' : 'render');
  const wallMs = Number(process.hrtime.bigint() - started) / 1e6;

  // With --json the result goes to standard output whatever the outcome, and
  // agrees with the exit status: a failure is printed as a failure object.
  const failed = (message, object) => {
    if (cli.json) process.stdout.write(JSON.stringify(object || { success: false, message }, null, 2) + '\n');
    return fail(message);
  };
  if (typeof result !== 'object') return failed(String(result));
  if (!result.success) {
    const why = result.message === 'Failed to save image' && regular ? whyNoPicture(addon, options) : null;
    return failed(`${cli.job}: ${why ? `no picture written: ${why}` : result.message}`, result);
  }
  if (result.fastDetectBounds && !drewSomething(result.bounds)) {
    let why = '';
    if (regular) {
      const survey = addon._tool.survey(options);
      if (survey && survey.nothingDrawn) why = `: ${survey.nothingDrawn}`;
    }
    return failed(`nothing is drawn in ${cli.job}, so it has no bounds${why}`);
  }
  if (cli.json) {
    // A bounds pass writes no picture, so it names none.
    const shown = result.fastDetectBounds ? { ...result, savePath: null } : result;
    process.stdout.write(JSON.stringify(shown, null, 2) + '\n');
  } else if (!cli.quiet) {
    process.stdout.write(summary(cli, result, wallMs) + '\n');
  }
  return 0;
}

main(process.argv.slice(2)).then(
  (code) => { process.exitCode = code; },
  (err) => {
    process.stderr.write(`laser-preview: ${err && err.stack ? err.stack : err}\n`);
    process.exitCode = 1;
  },
);
