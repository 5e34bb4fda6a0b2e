'use strict';
// The benchmark suite: writes the job files, times the core (build-cpp/bench)
// and the add-on (one process per call), prints the tables with every figure
// also as a ratio to the floor, checks the targets and compares the digests
// of the pictures and results with bench/digests.json.
//
//   node bench/run.js [--runs N] [--10m] [--update] [--only NAME,...]
//
//   --runs N    runs per figure, of which the median is shown (default 5;
//               fewer only for a quick look)
//   --10m       also the 10-million-line photo jobs (about 140 MB each)
//   --update    records the digests of this run instead of comparing them
//   --only      only the named jobs (photo-1M, vector-200k, dots-500k,
//               mixed-10k, photo-10M, photo-10M-1Msize, long-run, photo-1M-grbl,
//               vector-200k-grbl, photo-1M-grbl-fw, vector-200k-grbl-fw,
//               wide-stroke, cores: the reading on 2, 4 and all cores, busy
//               and by four calls at once, of photo-10M with --10m, else
//               of photo-1M; stop: the time from a stop to the end of each
//               stage of photo-1M at density 60)
//
// Exit status: 0 when every digest matches (or was recorded), 1 when one
// differs or a check failed. Missed speed targets are reported, not fatal:
// the machine is shared and its timings drift.

const { spawn, spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');

const ROOT = path.join(__dirname, '..');
const JOBS_DIR = path.join(__dirname, 'jobs');
const RESULTS_DIR = path.join(__dirname, 'results');
const DIGESTS_FILE = path.join(__dirname, 'digests.json');
const MAKE_JOBS = process.env.MAKE_JOBS || path.join(ROOT, '..', 'shared', 'bench', 'make-jobs.py');
const BENCH_BIN = process.env.BENCH_BIN || path.join(ROOT, 'build-cpp', 'bench');
const RENDER_JOB = process.env.RENDER_JOB || path.join(ROOT, 'build-cpp', 'render-job');
const ADDON_CHILD = path.join(__dirname, 'addon-child.js');
const MB = 1e6;
const MIB = 1024 * 1024;

const JOBS = [
  { name: 'photo-1M', args: ['--kind', 'photo', '--lines', '1000000'] },
  { name: 'vector-200k', args: ['--kind', 'vector', '--lines', '200000'] },
  { name: 'dots-500k', args: ['--kind', 'dots', '--lines', '500000'] },
  { name: 'mixed-10k', args: ['--kind', 'mixed', '--lines', '10000'] },
  { name: 'photo-10M', args: ['--kind', 'photo', '--lines', '10000000'], big: true },
  // Ten times the lines of photo-1M on the same picture: a finer scan pitch.
  {
    name: 'photo-10M-1Msize',
    args: ['--kind', 'photo', '--w', '140.8', '--h', '93.9', '--dpu', '31.6'],
    big: true,
  },
  // The moves of photo-1M and vector-200k in standard form, read in the
  // standard reading: the job's own header lines dropped (their JSON object
  // given as the caller's header, for the canvas), M4 after G90.
  { name: 'photo-1M-grbl', from: 'photo-1M', dialect: 'grbl' },
  { name: 'vector-200k-grbl', from: 'vector-200k', dialect: 'grbl' },
  // The same two timed by the firmware's planner in place of the estimate.
  { name: 'photo-1M-grbl-fw', from: 'photo-1M', dialect: 'grbl', timing: 'firmware' },
  { name: 'vector-200k-grbl-fw', from: 'vector-200k', dialect: 'grbl', timing: 'firmware' },
];
const STANDARD_FORM_VERSION = 1;

// photo-1M rendered at this density gives a picture of about 3000 x 2000.
const PHOTO_3000_DENSITY = 21.3;

function parseArgs(argv) {
  const o = { runs: 5, big: false, update: false, only: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--runs') o.runs = Math.max(1, parseInt(argv[++i], 10) || 5);
    else if (a === '--10m') o.big = true;
    else if (a === '--update') o.update = true;
    else if (a === '--only') o.only = String(argv[++i]).split(',');
    else if (a === '--help' || a === '-h') {
      process.stdout.write(fs.readFileSync(__filename, 'utf8').split('\n').slice(1, 22)
        .map((l) => l.replace(/^\/\/ ?/, '')).join('\n') + '\n');
      process.exit(0);
    } else {
      console.error(`bench: unknown argument ${a}`);
      process.exit(2);
    }
  }
  return o;
}

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

// --- job files -------------------------------------------------------------

function jobPath(job) {
  return path.join(JOBS_DIR, job.name + '.gcode');
}

// A job file is made again when its arguments or the generator changed.
function stampOf(job, generatorDigest) {
  return JSON.stringify({ args: job.args, generator: generatorDigest });
}

function makeJob(job, stamp) {
  return new Promise((resolve, reject) => {
    const file = jobPath(job);
    const tmp = file + '.part';
    const child = spawn('python3', [MAKE_JOBS, ...job.args, '--out', tmp], {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) return reject(new Error(`make-jobs.py failed for ${job.name}: ${err}`));
      fs.renameSync(tmp, file);
      fs.writeFileSync(file + '.stamp', stamp);
      process.stderr.write(`bench: wrote ${path.relative(ROOT, file)}\n`);
      resolve();
    });
  });
}

// The caller's header of a standard-form job: the JSON object of its
// source's first header line.
function headerPath(job) {
  return path.join(JOBS_DIR, job.name + '.header.json');
}

// Writes the standard form of the job's source: '#' lines dropped, the first
// one's JSON object kept aside as the header, M4 after the first G90.
function writeStandardForm(job, stamp) {
  const source = fs.readFileSync(jobPath(JOBS.find((j) => j.name === job.from)), 'latin1');
  const out = [];
  let header = null;
  let laserOn = false;
  for (const line of source.split('\n')) {
    if (line.startsWith('#')) {
      if (header === null && line.startsWith('# {')) header = line.slice(2);
      continue;
    }
    out.push(line);
    if (!laserOn && line.trim() === 'G90') {
      out.push('M4');
      laserOn = true;
    }
  }
  if (header === null || !laserOn) throw new Error(`${job.from} has no header line or no G90`);
  const file = jobPath(job);
  fs.writeFileSync(file + '.part', out.join('\n'), 'latin1');
  fs.renameSync(file + '.part', file);
  fs.writeFileSync(headerPath(job), header);
  fs.writeFileSync(file + '.stamp', stamp);
  process.stderr.write(`bench: wrote ${path.relative(ROOT, file)}\n`);
}

async function ensureJobs(selected) {
  if (!fs.existsSync(MAKE_JOBS)) throw new Error(`job generator not found: ${MAKE_JOBS}`);
  fs.mkdirSync(JOBS_DIR, { recursive: true });
  const generatorDigest = sha256(fs.readFileSync(MAKE_JOBS));
  // A standard-form job needs its source made first.
  const jobs = JOBS.filter((j) => selected.includes(j) ||
    selected.some((s) => s.from === j.name));
  const pending = [];
  const derived = [];
  for (const job of jobs) {
    if (job.from) {
      derived.push(job);
      continue;
    }
    const stamp = stampOf(job, generatorDigest);
    const file = jobPath(job);
    let current = null;
    try { current = fs.readFileSync(file + '.stamp', 'utf8'); } catch { /* none yet */ }
    if (current !== stamp || !fs.existsSync(file)) {
        pending.push(makeJob(job, stamp));
    }
  }
  await Promise.all(pending);
  for (const job of derived) {
    const source = JOBS.find((j) => j.name === job.from);
    const stamp = JSON.stringify({ from: fs.readFileSync(jobPath(source) + '.stamp', 'utf8'),
      form: STANDARD_FORM_VERSION });
    let current = null;
    try { current = fs.readFileSync(jobPath(job) + '.stamp', 'utf8'); } catch { /* none yet */ }
    if (current !== stamp || !fs.existsSync(jobPath(job)) || !fs.existsSync(headerPath(job))) {
      writeStandardForm(job, stamp);
    }
  }
}

// The options by which a job is read: none for the native reading; the
// dialect and the caller's header for a standard-form job.
function readingArgs(job) {
  if (!job.dialect) return [];
  const timing = job.timing ? ['--timing', job.timing] : [];
  return ['--dialect', job.dialect, '--header', fs.readFileSync(headerPath(job), 'utf8'), ...timing];
}

function readingOptions(job) {
  if (!job.dialect) return {};
  const timing = job.timing ? { timing: job.timing } : {};
  return { dialect: job.dialect, header: fs.readFileSync(headerPath(job), 'utf8'), ...timing };
}

// --- measuring -------------------------------------------------------------

function runJson(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 * MIB });
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} exited ${r.status}: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  const n = v.length;
  if (n === 0) return NaN;
  return n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One add-on call in its own process: wall time of the whole process.
function addonRun(options) {
  const arg = options === 'load' ? 'load' : JSON.stringify(options);
  const t0 = process.hrtime.bigint();
  const r = spawnSync(process.execPath, [ADDON_CHILD, arg], {
    encoding: 'utf8', maxBuffer: 64 * MIB, cwd: ROOT,
  });
  const wallMs = Number(process.hrtime.bigint() - t0) / 1e6;
  if (r.error) throw r.error;
  const marker = r.stdout.lastIndexOf('@@bench ');
  if (r.status !== 0 || marker < 0) {
    throw new Error(`add-on child exited ${r.status}: ${r.stderr}`);
  }
  return { wallMs, ...JSON.parse(r.stdout.slice(marker + 8)) };
}

// The result fields that the digest covers, in a fixed order.
function canonicalResult(r) {
  if (!r) return 'null';
  return JSON.stringify({
    success: r.success,
    totalTime: r.totalTime,
    totalLines: r.totalLines,
    bounds: r.bounds && {
      left: r.bounds.left, top: r.bounds.top, right: r.bounds.right, bottom: r.bounds.bottom,
    },
    imageSize: r.imageSize && { width: r.imageSize.width, height: r.imageSize.height },
    canvasSize: r.canvasSize && { width: r.canvasSize.width, height: r.canvasSize.height },
  });
}

function measureJob(job, runs, log) {
  const file = jobPath(job);
  log(`bench: ${job.name}: core, ${runs} runs`);
  const reading = readingArgs(job);
  const core = runJson(BENCH_BIN,
    ['--job', file, '--runs', String(runs), '--out', RESULTS_DIR, ...reading]);
  log(`bench: ${job.name}: peak memory`);
  const peak = runJson(BENCH_BIN, ['--peak', '--job', file, '--out', RESULTS_DIR, ...reading]).peak;
  const how = readingOptions(job);

  log(`bench: ${job.name}: add-on, ${runs} runs`);
  const out = path.join(RESULTS_DIR, job.name + '.addon.png');
  const addon = { bounds: [], full: [], fullFast: [], call: [], peakFull: 0, peakBounds: 0 };
  let addonResult = null;
  for (let i = 0; i < runs; i++) {
    const b = addonRun({ input: file, output: out, fastDetectBounds: true, ...how });
    addon.bounds.push(b.wallMs);
    addon.peakBounds = Math.max(addon.peakBounds, b.maxRssBytes);
    const f = addonRun({ input: file, output: out, ...how });
    addon.full.push(f.wallMs);
    addon.call.push(f.callMs);
    addon.peakFull = Math.max(addon.peakFull, f.maxRssBytes);
    addonResult = f.result;
  }
  const addonPng = fs.readFileSync(out);
  // The fast PNG through the add-on, when its options take it: then the file
  // is the core's fast PNG.
  const fastOut = path.join(RESULTS_DIR, job.name + '.addon.fast.png');
  fs.rmSync(fastOut, { force: true });
  addonRun({ input: file, output: fastOut, fastPng: true, ...how });
  const fastFile = path.join(RESULTS_DIR, job.name + '.fast.png');
  addon.fastPngTaken = fs.existsSync(fastOut) &&
    fs.readFileSync(fastOut).equals(fs.readFileSync(fastFile));
  if (addon.fastPngTaken) {
    for (let i = 0; i < runs; i++) {
      addon.fullFast.push(addonRun({ input: file, output: fastOut, fastPng: true, ...how }).wallMs);
    }
  }

  const png = fs.readFileSync(path.join(RESULTS_DIR, job.name + '.png'));
  const fastPng = fs.readFileSync(path.join(RESULTS_DIR, job.name + '.fast.png'));
  return {
    job,
    core,
    peak: Object.fromEntries(peak.map((p) => [p.mode, p])),
    addon: {
      bounds: median(addon.bounds),
      full: median(addon.full),
      call: median(addon.call),
      fullFast: addon.fastPngTaken ? median(addon.fullFast) : null,
      fastPngTaken: addon.fastPngTaken,
      peakFull: addon.peakFull,
      peakBounds: addon.peakBounds,
      samples: addon,
    },
    digests: {
      result: sha256(canonicalResult(core.result)),
      png: sha256(png),
      pixels: core.pixelsFnv,
      fastPng: sha256(fastPng),
    },
    checks: {
      stagesMatchRenderJob: core.stagesMatchRenderJob,
      fastPixelsEqual: core.fastPixelsEqual,
      addonPngMatchesCore: sha256(addonPng) === sha256(png),
      addonResultMatchesCore: canonicalResult(addonResult) === canonicalResult(core.result),
    },
  };
}

// --- one long run of moves -------------------------------------------------

// A job of one run of moves of one command, feed and power (no queue check
// ever ends it), made on the fly and piped into render-job, so that no file
// of gigabytes is written: render-job's peak resident memory must not grow
// with the number of moves. /usr/bin/time gives the peak of render-job alone
// (the generator's own memory would count in a child it forks itself).
const LONG_RUNS = [1e6, 1e7, 1e8];
const TIME_BIN = '/usr/bin/time';
const LONG_RUN_SCRIPT = `
import subprocess, sys, time
moves, timer, exe, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
cycle = [b'X1 Y0', b'X2 Y0.02', b'X3 Y0.05', b'X3 Y2', b'X1.5 Y2.1', b'X0 Y1', b'X0 Y0']
block = b''.join(l + b'\\n' for l in cycle) * 20000
t0 = time.monotonic()
child = subprocess.Popen([timer, '-f', '@@peak %M', exe, '--input', '/dev/stdin', '--output', out],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
head = b'# {"renderSize":{"x":0,"y":0,"w":10,"h":10},"powerFactor":1}\\nG90\\nG1 X0 Y0 S500 F3000\\n'
child.stdin.write(head)
sent = len(head)
left = moves
while left > 0:
    n = min(left, len(cycle) * 20000)
    piece = block if n == len(cycle) * 20000 else b''.join(cycle[i % 7] + b'\\n' for i in range(n))
    child.stdin.write(piece)
    sent += len(piece)
    left -= n
child.stdin.close()
text = child.stdout.read().decode()
err = child.stderr.read().decode()
code = child.wait()
wall = time.monotonic() - t0
peak = int(err[err.rindex('@@peak ') + 7:].split()[0]) * 1024
print('{"code": %d, "bytes": %d, "peakBytes": %d, "wallS": %.3f, "result": %s}' %
      (code, sent, peak, wall, text.strip().split('\\n')[-1]))
`;

function measureLongRun(moves, log) {
  const name = `long-run-${moves / 1e6}M`;
  log(`bench: ${name}: a run of ${moves} moves piped into render-job`);
  const out = path.join(RESULTS_DIR, name + '.png');
  const m = runJson('python3', ['-c', LONG_RUN_SCRIPT, String(moves), TIME_BIN, RENDER_JOB, out]);
  if (m.code !== 0) throw new Error(`render-job exited ${m.code} on ${name}`);
  return {
    job: { name }, moves, bytes: m.bytes, peakBytes: m.peakBytes, wallS: m.wallS,
    result: m.result, digests: { result: sha256(canonicalResult(m.result)) }, checks: {},
  };
}

// --- wide strokes ----------------------------------------------------------

// Three sides of a rectangle in a stroke 20 units wide at density 40: 3000
// footprints a side, each over half a million pixels, rendered by render-job
// under each pixel rule. The coverage rules take about the pixels the stroke
// sweeps, not its footprints times their area.
const WIDE_STROKE_JOB = [
  '# {"renderSize":{"x":0,"y":0,"w":30,"h":20},"powerFactor":1}',
  'G90', 'G0 X0 Y5', 'G1 X25 Y5 S500 F3000', 'G1 X25 Y15', 'G1 X0 Y15', '',
].join('\n');
const WIDE_STROKE_RULES = [0, 1, 100, 2];
const WIDE_STROKE_TARGET_MS = 500;

function measureWideStroke(rule, runs, log) {
  const name = `wide-stroke-rule-${rule}`;
  log(`bench: ${name}: a stroke 800 pixels wide under pixel rule ${rule}`);
  const input = path.join(JOBS_DIR, 'wide-stroke.gcode');
  if (!fs.existsSync(input) || fs.readFileSync(input, 'utf8') !== WIDE_STROKE_JOB) {
    fs.mkdirSync(JOBS_DIR, { recursive: true });
    fs.writeFileSync(input, WIDE_STROKE_JOB);
  }
  const out = path.join(RESULTS_DIR, name + '.png');
  const args = ['--input', input, '--output', out, '--density', '40', '--strokeWidth', '20',
    '--drawPointMode', String(rule)];
  const samples = [];
  let result = null;
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    result = runJson(RENDER_JOB, args);
    samples.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return {
    job: { name }, rule, samples, medianMs: median(samples), result,
    digests: { result: sha256(canonicalResult(result)), png: sha256(fs.readFileSync(out)) },
    checks: { success: result.success === true },
  };
}

// --- report ----------------------------------------------------------------

const ms = (s) => (s * 1000).toFixed(s < 0.01 ? 2 : 1);
const x = (r) => (Number.isFinite(r) ? r.toFixed(2) + 'x' : '-');
const mb = (b) => (b / MB).toFixed(1);

function table(header, rows) {
  const lines = [`| ${header.join(' | ')} |`, `|${header.map(() => '---').join('|')}|`];
  for (const r of rows) lines.push(`| ${r.join(' | ')} |`);
  return lines.join('\n');
}

function report(results, png3000, addonLoad, opts) {
  const out = [];
  out.push(`Medians of ${opts.runs} runs; in brackets the time as a multiple of the floor's ` +
    'time on the same job (the floor: one buffered read, split into lines, std::from_chars ' +
    'on every number). Times in ms. interpret: the lines read and interpreted with the ' +
    'picture left out; draw: what drawing adds to that on one thread; render w/o PNG: as a ' +
    'call does it, with a second thread drawing a job of 1 MiB or more.');
  out.push('');
  out.push(table(
    ['job', 'lines', 'MB', 'floor', 'bounds', 'interpret', 'draw', 'crop', 'PNG', 'fast PNG',
      'render w/o PNG', 'the same, one thread', 'full', 'full, fast PNG'],
    results.map(({ job, core }) => {
      const m = core.median;
      const f = m.floor;
      const cell = (t) => `${ms(t)} (${x(t / f)})`;
      return [job.name, core.result.totalLines, mb(core.bytes), ms(f), cell(m.bounds),
        cell(m.interpret), cell(Math.max(0, m.renderNoPngOneThread - m.crop - m.interpret)),
        cell(m.crop),
        cell(m.pngDefault), cell(m.pngFast), cell(m.renderNoPng),
        cell(m.renderNoPngOneThread), cell(m.full), cell(m.fullFast)];
    })));
  out.push('');
  out.push('Throughput (MB/s of job file, million lines/s) and peak resident memory of one ' +
    'rendering in a process of its own (MB; image: the picture buffer before the crop).');
  out.push('');
  out.push(table(
    ['job', 'floor MB/s', 'bounds MB/s', 'full MB/s', 'floor Ml/s', 'bounds Ml/s',
      'render w/o PNG Ml/s', 'image', 'peak bounds', 'peak full', 'peak full, fast PNG',
      'full - image'],
    results.map(({ job, core, peak }) => {
      const m = core.median;
      const lines = core.result.totalLines / MB;
      return [job.name, (core.bytes / MB / m.floor).toFixed(0),
        (core.bytes / MB / m.bounds).toFixed(0), (core.bytes / MB / m.full).toFixed(0),
        (lines / m.floor).toFixed(1), (lines / m.bounds).toFixed(1),
        (lines / m.renderNoPng).toFixed(1), mb(peak.full.imageBytes),
        mb(peak.bounds.maxRssBytes), mb(peak.full.maxRssBytes), mb(peak.fullFast.maxRssBytes),
        mb(peak.full.maxRssBytes - peak.full.imageBytes)];
    })));
  out.push('');
  out.push(`The add-on, whole process (node start, load, one call, exit); a process that ` +
    `only loads the add-on takes ${ms(addonLoad.wallMs / 1000)} ms and ` +
    `${mb(addonLoad.maxRssBytes)} MB.`);
  out.push('');
  out.push(table(
    ['job', 'bounds', 'full', 'full, fast PNG', 'call alone (full)', 'peak bounds', 'peak full'],
    results.map(({ job, core, addon }) => {
      const f = core.median.floor * 1000;
      const cell = (t) => (t == null ? 'n/a' : `${t.toFixed(1)} (${x(t / f)})`);
      return [job.name, cell(addon.bounds), cell(addon.full),
        addon.fastPngTaken ? cell(addon.fullFast) : 'option not taken',
        cell(addon.call), mb(addon.peakBounds), mb(addon.peakFull)];
    })));
  out.push('');
  out.push(table(
    ['PNG of a 3000 x 2000 preview', 'size', 'default', 'fast', 'speed-up', 'default bytes',
      'fast bytes', 'same pixels'],
    png3000.map((p) => [p.name, `${p.core.imageSize.width} x ${p.core.imageSize.height}`,
      ms(p.core.median.pngDefault), ms(p.core.median.pngFast),
      x(p.core.median.pngDefault / p.core.median.pngFast), p.core.pngBytes,
      p.core.fastPngBytes, p.core.fastPixelsEqual ? 'yes' : 'NO'])));
  out.push('');
  out.push(defaultPngTable(results, png3000));
  const both = readingsTable(results);
  if (both) out.push('', both);
  return out.join('\n');
}

// The standard-form jobs beside their sources: each row the native reading
// of the source, the standard reading of its standard form and the ratio of
// their throughputs (native time / standard time; 1 is as fast).
function readingPairs(results) {
  const by = Object.fromEntries(results.map((r) => [r.job.name, r]));
  return results.filter((r) => r.job.from && by[r.job.from])
    .map((r) => ({ name: r.job.from, native: by[r.job.from].core.median, standard: r.core.median }));
}

function readingsTable(results) {
  const pairs = readingPairs(results);
  if (!pairs.length) return '';
  const cell = (n, s) => `${ms(n)} / ${ms(s)} (${x(n / s)})`;
  return 'The two readings on the same moves: native on the job, standard on its standard ' +
    'form (header lines given as the caller\'s header, M4 after G90), in ms, native / ' +
    'standard (throughput ratio, native time / standard time). reading: the lines read and ' +
    'interpreted, picture left out, without the first pass; first pass: the standard ' +
    'reading\'s scan for full power, timed alone (in the bounds, interpret and render ' +
    'figures, which include it).\n\n' +
    table(['job', 'reading', 'first pass', 'bounds', 'interpret (with first pass)',
      'render w/o PNG, one thread', 'full, fast PNG'],
    pairs.map(({ name, native: n, standard: s }) => [name,
      cell(n.interpret, s.interpretReading), `${ms(s.firstPass)} (${x(s.firstPass / s.floor)} ` +
        'the floor)', cell(n.bounds, s.bounds), cell(n.interpret, s.interpret),
      cell(n.renderNoPngOneThread, s.renderNoPngOneThread), cell(n.fullFast, s.fullFast)]));
}

// The pictures on which the default PNG is held against LodePNG's encoder.
function defaultPngPictures(results, png3000) {
  const list = results.filter((r) => r.job.name === 'photo-1M')
    .map((r) => ({ name: r.job.name, core: r.core }));
  return list.concat(png3000);
}

function defaultPngTable(results, png3000) {
  const rows = defaultPngPictures(results, png3000).map((p) => {
    const m = p.core.median;
    return [p.name, `${p.core.imageSize.width} x ${p.core.imageSize.height}`, ms(m.pngLodePng),
      ms(m.pngDefault), x(m.pngLodePng / m.pngDefault), ms(m.pngScan), ms(m.pngRows),
      ms(m.pngDeflate), ms(m.pngChunks),
      `${((100 * m.pngDeflate) / (m.pngScan + m.pngRows + m.pngDeflate + m.pngChunks)).toFixed(0)}%`];
  });
  return 'The default PNG against LodePNG\'s encoder on the same picture (same bytes), and its ' +
    'stages: scan (grey check, levels), rows (mode, conversion, filters), deflate (the rows\' ' +
    'zlib stream, timed on one thread; the default PNG matches its blocks on the cores the call ' +
    'can spare), chunks.\n\n' +
    table(['picture', 'size', 'LodePNG', 'default PNG', 'speed-up', 'scan', 'rows', 'deflate',
      'chunks', 'deflate share'], rows);
}

// The reading on several cores: the bench held to cores 0 to N-1 (taskset)
// for N = 2, 4 and every core, its threads forced so that the cores are used
// whatever the load (the bounds pass with N - 1 cutting threads; the render
// with the drawing thread and N - 2 cutting threads, at 2 cores the drawing
// thread alone); then on the whole machine, as a call chooses, with every
// core kept busy and with four calls at once, against one thread.
function measureCores(job, runs, log) {
  const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism()
    : os.cpus().length;
  const out = { job: job.name, cores, counts: [], busy: null, calls: null };
  const base = ['--only', 'read', '--job', jobPath(job), '--runs', String(runs)];
  const pinned = spawnSync('taskset', ['-c', '0', 'true']).status === 0;
  if (!pinned) log('bench: reading on N cores left out: it needs taskset');
  const counts = [...new Set([2, 4, cores])].filter((n) => n >= 2 && n <= cores);
  for (const n of pinned ? counts : []) {
    log(`bench: ${job.name}, reading on ${n} cores`);
    const pin = ['-c', `0-${n - 1}`, BENCH_BIN, ...base];
    const b = runJson('taskset', [...pin, '--modes', 'floor,bounds',
      '--readThreads', String(Math.min(n - 1, 8))]);
    const r = n === 2
      ? runJson('taskset', [...pin, '--modes', 'renderNoPngTwoThreads'])
      : runJson('taskset', [...pin, '--modes', 'renderNoPng', '--secondThreadFrom', '0',
        '--readThreads', String(Math.min(n - 2, 8))]);
    out.counts.push({ n, floor: b.median.floor, bounds: b.median.bounds,
      renderNoPng: n === 2 ? r.median.renderNoPngTwoThreads : r.median.renderNoPng });
  }
  const modes = ['--modes', 'bounds,boundsOneThread,renderNoPng,renderNoPngOneThread'];
  log(`bench: ${job.name}, reading with ${cores} cores kept busy`);
  const busy = runJson(BENCH_BIN, [...base, ...modes, '--busy', String(cores)]);
  out.busy = busy.median;
  out.busySpare = busy.spareCores || [];
  log(`bench: ${job.name}, reading by four calls at once`);
  out.calls = runJson(BENCH_BIN, [...base, ...modes, '--calls', '4']).median;
  return out;
}

function coresReport(c) {
  const rows = c.counts.map((k) => [k.n, ms(k.floor), `${ms(k.bounds)} (${x(k.floor / k.bounds)})`,
    `${ms(k.renderNoPng)} (${x(k.floor / k.renderNoPng)})`]);
  const cond = (name, m) => [name, ms(m.bounds), ms(m.boundsOneThread), ms(m.renderNoPng),
    ms(m.renderNoPngOneThread)];
  return `The reading of ${c.job} held to N cores, its threads forced (bounds pass: N - 1 ` +
    'cutting threads; render without PNG: the drawing thread and N - 2 cutting threads), in ms ' +
    'with the throughput against the floor\'s on the same cores in brackets:\n\n' +
    table(['cores', 'floor', 'bounds', 'render w/o PNG'], rows) + '\n\n' +
    `The same on all ${c.cores} cores as a call chooses its threads, against one thread, with ` +
    'every core kept busy by a spinning process and with four calls at once (per call):\n\n' +
    table(['condition', 'bounds', 'bounds, one thread', 'render w/o PNG', 'render, one thread'],
      [cond('cores busy', c.busy), cond('four calls', c.calls)]);
}

function targets(results, png3000, cores) {
  const by = Object.fromEntries(results.map((r) => [r.job.name, r]));
  const list = [];
  const add = (name, ok, figure, note) => list.push({ name, ok, figure, note });

  const b = by['photo-10M'] || by['photo-1M'];
  if (b) {
    const r = b.core.median.floor / b.core.median.bounds;
    add(`bounds pass throughput >= 0.7x the floor's (${b.job.name})`, r >= 0.7, x(r),
      by['photo-10M'] ? '' : 'photo-10M needs --10m');
  }
  const p = by['photo-1M'];
  if (p) {
    const r = p.core.median.renderNoPng / p.core.median.bounds;
    const one = p.core.median.renderNoPngOneThread / p.core.median.bounds;
    add('render of photo-1M without PNG <= 1.5x the bounds pass', r <= 1.5, x(r),
      `drawn on a second thread; on one thread ${x(one)}`);
  }
  for (const name of ['photo-10M', 'photo-1M']) {
    const j = by[name];
    if (!j) continue;
    const over = j.peak.full.maxRssBytes - j.peak.full.imageBytes;
    add(`peak memory of a ${name} render <= image + 50 MB`, over <= 50 * MB,
      `image ${mb(j.peak.full.imageBytes)} MB + ${mb(over)} MB`, '');
    if (name === 'photo-10M') break;
  }
  if (by['photo-1M'] && by['photo-10M-1Msize']) {
    const a = by['photo-1M'].peak.full.maxRssBytes;
    const c = by['photo-10M-1Msize'].peak.full.maxRssBytes;
    add('same peak memory for 1M and 10M lines of one picture size (within 4 MiB)',
      Math.abs(c - a) <= 4 * MIB, `${mb(a)} MB vs ${mb(c)} MB`, '');
  }
  // The fast path was once 4x the default; with the default's own deflate
  // the two are close, and what is checked is that fast stays the faster.
  for (const q of png3000) {
    const r = q.core.median.pngDefault / q.core.median.pngFast;
    add(`fast PNG faster than the default on ${q.name}`, r >= 1, x(r), '');
  }
  for (const q of defaultPngPictures(results, png3000)) {
    const r = q.core.median.pngLodePng / q.core.median.pngDefault;
    add(`default PNG >= 2x LodePNG's encoder on ${q.name}`, r >= 2, x(r),
      `deflate on one thread ${ms(q.core.median.pngDeflate)} ms`);
  }
  for (const { name, native: n, standard: s } of readingPairs(results)) {
    const r = n.interpret / s.interpretReading;
    add(`standard reading >= 0.9x the native reading's throughput on ${name}'s moves`, r >= 0.9,
      x(r), `first pass ${ms(s.firstPass)} ms more, ${x(s.firstPass / n.interpret)} the native reading`);
  }
  const four = cores && cores.counts.find((k) => k.n === 4);
  if (four) {
    for (const [what, t] of [['bounds pass', four.bounds], ['render without PNG', four.renderNoPng]]) {
      const r = four.floor / t;
      add(`${what} of ${cores.job} >= 2x the floor's throughput on 4 cores`, r >= 2, x(r), '');
    }
  }
  if (cores) {
    // With every core busy a call takes the one-thread path itself, so its
    // times are one thread's; timed side by side they differ by the
    // scheduler's luck alone (+-50% here), and what is checked is the choice.
    const spare = cores.busySpare;
    add(`with every core busy a call of ${cores.job} takes the one-thread path`,
      spare.length > 0 && spare.every((n) => n === 0), `spare cores seen: ${spare.join(', ')}`,
      `bounds ${ms(cores.busy.bounds)} vs ${ms(cores.busy.boundsOneThread)} ms, render ` +
      `${ms(cores.busy.renderNoPng)} vs ${ms(cores.busy.renderNoPngOneThread)} ms`);
    const m = cores.calls;
    for (const [what, auto, one] of [['bounds', m.bounds, m.boundsOneThread],
      ['render', m.renderNoPng, m.renderNoPngOneThread]]) {
      add(`${what} of ${cores.job} by four calls at once at most 5% slower than one thread`,
        auto <= 1.05 * one, `${ms(auto)} vs ${ms(one)} ms`, '');
    }
  }
  const equal = [...results.map((r) => r.core), ...png3000.map((q) => q.core)]
    .every((c) => c.fastPixelsEqual);
  add('fast PNG decodes to the same pixels (every job)', equal, equal ? 'yes' : 'no', '');
  return list;
}

// --- main ------------------------------------------------------------------

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  let jobs = JOBS.filter((j) => opts.big || !j.big);
  if (opts.only) jobs = JOBS.filter((j) => opts.only.includes(j.name));
  if (!fs.existsSync(BENCH_BIN)) {
    throw new Error(`${BENCH_BIN} is missing; run "npm run setup" first`);
  }
  await ensureJobs(jobs);
  fs.mkdirSync(RESULTS_DIR, { recursive: true });
  const log = (s) => process.stderr.write(s + '\n');

  const results = jobs.map((job) => measureJob(job, opts.runs, log));
  const png3000 = [];
  const vector = results.find((r) => r.job.name === 'vector-200k');
  if (vector) png3000.push({ name: 'vector-200k', core: vector.core });
  if (jobs.some((j) => j.name === 'photo-1M')) {
    log(`bench: photo-1M at density ${PHOTO_3000_DENSITY}: PNG only`);
    png3000.push({
      name: `photo-1M at density ${PHOTO_3000_DENSITY}`,
      core: runJson(BENCH_BIN, ['--job', jobPath(JOBS[0]), '--runs', String(opts.runs),
        '--density', String(PHOTO_3000_DENSITY), '--only', 'png']),
    });
  }
  const loads = [];
  for (let i = 0; i < opts.runs; i++) loads.push(addonRun('load'));
  const addonLoad = {
    wallMs: median(loads.map((l) => l.wallMs)),
    maxRssBytes: median(loads.map((l) => l.maxRssBytes)),
  };

  let longRuns = [];
  if (!opts.only || opts.only.includes('long-run')) {
    if (fs.existsSync(TIME_BIN)) longRuns = LONG_RUNS.map((moves) => measureLongRun(moves, log));
    else log(`bench: long-run left out: it needs ${TIME_BIN} (the Debian package "time")`);
  }

  let wide = [];
  if (!opts.only || opts.only.includes('wide-stroke')) {
    wide = WIDE_STROKE_RULES.map((rule) => measureWideStroke(rule, opts.runs, log));
  }

  let cores = null;
  if (!opts.only || opts.only.includes('cores')) {
    const job = JOBS.find((j) => j.name === (opts.big ? 'photo-10M' : 'photo-1M'));
    await ensureJobs([job]);
    cores = measureCores(job, opts.runs, log);
  }

  let stops = null;
  if (!opts.only || opts.only.includes('stop')) {
    const job = JOBS.find((j) => j.name === 'photo-1M');
    await ensureJobs([job]);
    log('bench: stop: photo-1M at density 60, each stage stopped at 1/4, 1/2 and 3/4 of its time');
    stops = runJson(BENCH_BIN, ['--only', 'stop', '--job', jobPath(job), '--runs', String(opts.runs),
      '--density', '60', '--out', RESULTS_DIR]);
  }

  const text = results.length ? [report(results, png3000, addonLoad, opts), ''] : [];
  if (stops) {
    text.push('From a stop to the end of each stage, photo-1M at density 60 (build-cpp/bench ' +
      `--only stop; stopped at 1/4, 1/2 and 3/4 of the stage's own time, ${opts.runs} runs each, ms):`, '');
    const names = { run: 'whole run to a file', timing: 'firmware timing of 200 slow 4 m moves', crop: 'crop', pngDefaultOneThread: 'default PNG, one thread',
      pngDefault: `default PNG, ${stops.pngDefaultThreads} threads`, pngFast: 'fast PNG',
      fifoNoReader: 'write into a FIFO no process opens' };
    text.push(table(['stage', 'unstopped', 'stop to end, median', 'longest'],
      Object.entries(names).filter(([k]) => stops[k]).map(([k, label]) => [label,
        stops[k].unstoppedMs === undefined ? '-' : stops[k].unstoppedMs.toFixed(1),
        stops[k].medianMs.toFixed(1), stops[k].longestMs.toFixed(1)])), '');
  }
  if (cores) text.push(coresReport(cores), '');
  if (wide.length) {
    text.push('A stroke 800 pixels wide (density 40, strokeWidth 20) along three sides of a ' +
      'rectangle, 1600 x 1200 pixels, rendered by render-job under each pixel rule (whole ' +
      `process, median of ${opts.runs} runs, ms):`, '');
    text.push(table(['pixel rule', 'median', 'fastest', 'slowest'],
      wide.map((w) => [w.rule, w.medianMs.toFixed(1), Math.min(...w.samples).toFixed(1),
        Math.max(...w.samples).toFixed(1)])), '');
  }
  if (longRuns.length) {
    text.push('One run of moves of one command, feed and power, generated on the fly and ' +
      'piped into render-job (one run each; peak resident memory in MB):', '');
    text.push(table(['moves', 'MB piped', 'peak MB', 'wall s', 'totalTime'],
      longRuns.map((l) => [l.moves, mb(l.bytes), mb(l.peakBytes), l.wallS.toFixed(1),
        l.result.totalTime])), '');
  }
  const goals = targets(results, png3000, cores);
  for (const w of wide) {
    goals.push({
      name: `wide stroke under pixel rule ${w.rule} below ${WIDE_STROKE_TARGET_MS} ms`,
      figure: `${w.medianMs.toFixed(1)} ms`, ok: w.medianMs < WIDE_STROKE_TARGET_MS,
    });
  }
  text.push('Targets:');
  for (const g of goals) {
    const note = g.note ? ` (${g.note})` : '';
    text.push(`- ${g.ok ? 'met' : 'NOT MET'}: ${g.name}: ${g.figure}${note}`);
  }

  // Digests: recorded on the first run of a job (or with --update), compared after.
  let failed = false;
  let recorded = {};
  try { recorded = JSON.parse(fs.readFileSync(DIGESTS_FILE, 'utf8')); } catch { /* none */ }
  let changed = false;
  text.push('', 'Digests and checks:');
  for (const r of [...results, ...longRuns, ...wide]) {
    const want = recorded[r.job.name];
    const bad = Object.entries(r.checks).filter(([, ok]) => !ok).map(([k]) => k);
    if (!want || opts.update) {
      recorded[r.job.name] = r.digests;
      changed = true;
      text.push(`- ${r.job.name}: digests recorded`);
    } else {
      const diff = Object.keys(r.digests).filter((k) => want[k] !== r.digests[k]);
      if (diff.length) {
        failed = true;
        text.push(`- ${r.job.name}: DIGEST MISMATCH in ${diff.join(', ')}`);
      } else {
        text.push(`- ${r.job.name}: digests match`);
      }
    }
    if (bad.length) {
      failed = true;
      text.push(`- ${r.job.name}: CHECK FAILED: ${bad.join(', ')}`);
    }
  }
  if (changed) {
    const sorted = Object.fromEntries(Object.keys(recorded).sort().map((k) => [k, recorded[k]]));
    fs.writeFileSync(DIGESTS_FILE, JSON.stringify(sorted, null, 2) + '\n');
  }

  const all = text.join('\n') + '\n';
  process.stdout.write('\n' + all);
  fs.writeFileSync(path.join(RESULTS_DIR, 'table.md'), all);
  fs.writeFileSync(path.join(RESULTS_DIR, 'latest.json'),
    JSON.stringify({ results, png3000, addonLoad, wide, cores, goals }, null, 1));
  process.exitCode = failed ? 1 : 0;
}

main().catch((e) => {
  console.error(`bench: ${e.message}`);
  process.exitCode = 1;
});
