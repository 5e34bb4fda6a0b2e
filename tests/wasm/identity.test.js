'use strict';
// The WebAssembly build against the native add-on: the same job and options
// give the same PNG bytes and the same result object (totalTime to the bit,
// bounds, sizes, warnings, fullStops) in both readings. Needs
// build-wasm/ (scripts/wasm.sh) and the add-on (scripts/setup.sh).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const ROOT = path.join(__dirname, '..', '..');
const WASM_DIR = path.join(ROOT, 'build-wasm');
const CORPUS = path.resolve(ROOT, '..', 'shared', 'corpus', 'real');
const native = require(ROOT);
const { decodePng } = require('../node/helpers/png');

// The machine the firmware times of the corpus were measured on.
const MACHINE =
  '$100=80,$101=80,$102=80,$110=10000,$111=10000,$112=10000,$120=1000,$121=1000,$122=1000,' +
  '$11=0.01,$12=0.002,$30=1000,$31=0,$32=1,$1=25';
// A header line that gives a corpus job a canvas in the native reading.
const HEADER_LINE = '{"renderSize":{"x":-20,"y":-20,"w":400,"h":400},"powerFactor":1}\n';

// Loads the module with its .wasm bytes handed in: its loader would
// otherwise fetch the file, which Node's fetch cannot do for a path.
async function loadWasm(printErr) {
  const create = require(path.join(WASM_DIR, 'laser-preview.js'));
  const wasmBinary = fs.readFileSync(path.join(WASM_DIR, 'laser-preview.wasm'));
  return create({ wasmBinary, print: () => {}, printErr });
}

// One in-memory call through the module's C entry: the options as JSON, the
// job's bytes copied into the module's memory for the call.
function wasmToBuffer(mod, options, job) {
  const text = Buffer.from(JSON.stringify(options));
  const at = mod._malloc(text.length + job.length + 1);
  try {
    mod.HEAPU8.set(text, at);
    mod.HEAPU8.set(job, at + text.length);
    const status = mod._lp_render(at, text.length, at + text.length, job.length);
    const out = Buffer.from(mod.HEAPU8.subarray(mod._lp_text(), mod._lp_text() + mod._lp_text_size()));
    assert.equal(status, 0, out.toString());
    const png = Buffer.from(mod.HEAPU8.subarray(mod._lp_png(), mod._lp_png() + mod._lp_png_size()));
    return { result: JSON.parse(out.toString()), png };
  } finally {
    mod._free(at);
  }
}

function corpusJob(name, prefix = '') {
  const file = path.join(CORPUS, name);
  return () => Buffer.concat([Buffer.from(prefix), fs.readFileSync(file)]);
}

const DEMO = () => fs.readFileSync(path.join(ROOT, 'examples', 'demo.gcode'));
const CASES = [
  { name: 'the demo job', job: DEMO, options: {} },
  { name: 'the demo job, fastPng and a fitted picture', job: DEMO, options: { fastPng: true, fit: true, clipMargin: 3 }, samePixels: true },
  { name: 'the demo job in the standard reading', job: DEMO, options: { dialect: 'grbl', maxSize: 'NaN' } },
  { name: 'a photo raster, standard reading', corpus: 'lasergrbl-photo-diagonal-crlf.nc', options: { dialect: 'grbl', fit: true } },
  { name: 'a photo raster, native reading with a header line', corpus: 'lasergrbl-photo-diagonal-crlf.nc', prefix: HEADER_LINE, options: { fit: true, density: 1 }, fails: true },
  { name: 'an arc job, standard reading', corpus: 'gcodetools-mandala-arcs.gcode', options: { dialect: 'grbl', density: 4, fit: true } },
  // Its moves burn at S0 for this reading, and the circle never turns the laser on.
  { name: 'an arc job, native reading with a header line', corpus: 'gcodetools-mandala-arcs.gcode', prefix: HEADER_LINE, options: { density: 4, fit: true }, fails: true },
  { name: 'the 339,156-line job, standard reading', corpus: 'lightburn-2.0.05-image-g91-large.gcode', options: { dialect: 'grbl', fit: true } },
  { name: 'the 339,156-line job, native reading with a header option', corpus: 'lightburn-2.0.05-image-g91-large.gcode', options: { header: { renderSize: { x: -50, y: -50, w: 500, h: 500 }, powerFactor: 1 }, density: 2 } },
  { name: 'a firmware-timed job', corpus: 'grbl-laser-circle-g2.gcode', options: { dialect: 'grbl', timing: 'firmware', machine: MACHINE, fit: true }, fails: true },
  { name: 'a firmware-timed photo', corpus: 'lasergrbl-photo-diagonal-crlf.nc', options: { dialect: 'grbl', timing: 'firmware', machine: MACHINE, fit: true } },
];

// The bits of a number, so that -0, NaN and the last place all count.
const bits = (x) => Buffer.from(new Float64Array([x]).buffer).toString('hex');

test('the wasm build gives the native build\'s bytes and results', { timeout: 600000 }, async (t) => {
  const messages = [];
  const mod = await loadWasm((line) => messages.push(line));
  const rows = [];
  for (const c of CASES) {
    await t.test(c.name, { timeout: 300000 }, (tt) => {
      if (c.corpus && !fs.existsSync(path.join(CORPUS, c.corpus))) {
        tt.skip(`the corpus folder ${CORPUS} is not at hand`);
        return;
      }
      const job = c.job ? c.job() : corpusJob(c.corpus, c.prefix)();
      // The native call takes what JSON cannot carry as values.
      const nativeOptions = { ...c.options, job };
      if (nativeOptions.maxSize === 'NaN') nativeOptions.maxSize = NaN;
      let start = performance.now();
      const want = native.toBufferSync(nativeOptions);
      const nativeMs = performance.now() - start;
      start = performance.now();
      const got = wasmToBuffer(mod, c.options, job);
      const wasmMs = performance.now() - start;

      // A job that makes no picture must fail alike, with the same message.
      assert.equal(want.result.success, !c.fails, JSON.stringify(want.result));
      assert.deepEqual(got.result, JSON.parse(JSON.stringify(want.result)));
      assert.equal(bits(got.result.totalTime), bits(want.result.totalTime));
      if (c.fails) {
        assert.equal(got.png.length, 0);
      } else if (c.samePixels) {
        // fastPng deflates with LodePNG here and may use libdeflate natively.
        assert.deepEqual(decodePng(got.png), decodePng(want.png));
      } else {
        assert.equal(Buffer.compare(got.png, want.png), 0, 'the PNG bytes differ');
      }
      rows.push(`${c.name}: native ${nativeMs.toFixed(0)} ms, wasm ${wasmMs.toFixed(0)} ms (${(wasmMs / nativeMs).toFixed(2)}x)`);
    });
  }
  for (const row of rows) t.diagnostic(row);
});

test('options the module refuses, and a call with no job', { timeout: 120000 }, async () => {
  const mod = await loadWasm(() => {});
  const call = (text, job = Buffer.alloc(0)) => {
    const opts = Buffer.from(text);
    const at = mod._malloc(opts.length + job.length + 1);
    try {
      mod.HEAPU8.set(opts, at);
      mod.HEAPU8.set(job, at + opts.length);
      const status = mod._lp_render(at, opts.length, at + opts.length, job.length);
      const out = Buffer.from(mod.HEAPU8.subarray(mod._lp_text(), mod._lp_text() + mod._lp_text_size()));
      return { status, text: out.toString(), png: mod._lp_png_size() };
    } finally {
      mod._free(at);
    }
  };
  const table = [
    ['not JSON', '{density', /must be a JSON object/],
    ['not an object', '[1]', /must be a JSON object/],
    ['a path beside the bytes', '{"input":"a.nc"}', /either as input/],
    ['an output file', '{"output":"a.png"}', /takes no output option/],
    ['a reading that does not exist', '{"dialect":"marlin"}', /dialect option must be/],
    ['a density as text', '{"density":"5"}', /density option must be a number/],
    ['a header that is a number', '{"header":5}', /header option must be an object or a JSON text/],
  ];
  for (const [name, text, message] of table) {
    const got = call(text, DEMO());
    assert.equal(got.status, 2, name);
    assert.match(got.text, message, name);
    assert.equal(got.png, 0, name);
  }
  // An empty job draws nothing: a failure object, as the native call gives.
  const empty = call('{}');
  assert.equal(empty.status, 0);
  const want = native.toBufferSync({ job: Buffer.alloc(0) });
  assert.deepEqual(JSON.parse(empty.text), JSON.parse(JSON.stringify(want.result)));
  assert.equal(empty.png, 0);
});
