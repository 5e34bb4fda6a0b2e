'use strict';
// What the add-on hands to a process it shares: result objects made of own
// data properties, which setters on Object.prototype can neither see nor
// forge, and the command-line tool's private seam, which can touch no file
// descriptor but standard output. Each case runs in a process of its own,
// since it changes Object.prototype or descriptor 1.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { tempDir, writeJob, TYPICAL_JOB } = require('./helpers/common');
const { runScript, howItEnded } = require('./helpers/child');

const dir = tempDir('host-objects');
const typical = writeJob(dir, 'typical.gcode', TYPICAL_JOB);

test('setters on Object.prototype neither see nor forge a result', () => {
  const r = runScript(`
    const { toImage, toImageSync } = require(ROOT);
    const seen = [];
    // Every key of every result object, the nested ones too.
    for (const key of ['success', 'message', 'savePath', 'totalTime', 'totalLines', 'bounds', 'left',
      'imageSize', 'width', 'canvasSize', 'antialiasing', 'fastDetectBounds']) {
      Object.defineProperty(Object.prototype, key, {
        configurable: true,
        set(v) { seen.push(key); },
        get() { return key === 'success' ? 'forged' : undefined; },
      });
    }
    const clean = (v) => typeof v === 'object' ? JSON.parse(JSON.stringify(v)) : v;
    (async () => {
      const options = { input: ${JSON.stringify(typical)}, output: ${JSON.stringify(path.join(dir, 'out.png'))} };
      const sync = toImageSync(options);
      const async = await toImage(options);
      const failure = toImageSync({ ...options, input: ${JSON.stringify(path.join(dir, 'absent.gcode'))} });
      report({
        seen,
        success: [sync.success, async.success, failure.success],
        own: [Object.getOwnPropertyNames(sync), Object.getOwnPropertyNames(sync.bounds), Object.getOwnPropertyNames(failure)],
        bounds: clean(sync.bounds),
        same: JSON.stringify(clean(sync)) === JSON.stringify(clean(async)),
      });
    })();
  `);
  assert.equal(r.status, 0, howItEnded(r));
  const [got] = r.reports;
  assert.deepEqual(got.seen, [], 'no setter is called');
  assert.deepEqual(got.success, [true, true, false]);
  assert.deepEqual(got.own, [
    ['success', 'message', 'savePath', 'totalTime', 'totalLines', 'density', 'strokeWidth', 'bounds',
      'imageSize', 'canvasSize', 'antialiasing', 'fastDetectBounds'],
    ['left', 'top', 'right', 'bottom'],
    ['success', 'message'],
  ]);
  assert.deepEqual(got.bounds, { left: 10, top: 10, right: 20, bottom: 20 });
  assert.equal(got.same, true);
});

test("the tool's stdout seam touches only descriptor 1, and restores it once every redirect is undone", () => {
  const r = runScript(`
    const fs = require('fs');
    const addon = require(ROOT)._addon;
    const { redirectStdout, restoreStdout } = addon._tool;
    const options = { input: ${JSON.stringify(typical)}, output: ${JSON.stringify(path.join(dir, 'seam.png'))} };
    const file = fs.openSync(${JSON.stringify(path.join(dir, 'other.txt'))}, 'w');
    const outcome = (f) => { try { f(); return 'ok'; } catch (e) { return e.message; } };
    const got = {};
    // A descriptor given is not used: it is neither closed nor made stdout.
    got.restoreFirst = outcome(() => restoreStdout(file));
    redirectStdout(file);
    redirectStdout();
    addon.toImageSync(options);       // its "input file" line goes nowhere
    restoreStdout();
    addon.toImageSync(options);       // nowhere still: one redirect is left
    restoreStdout(file);
    addon.toImageSync(options);       // on standard output again
    got.fileStillOpen = outcome(() => fs.fstatSync(file));
    got.fileBytes = fs.readFileSync(${JSON.stringify(path.join(dir, 'other.txt'))}, 'utf8').length;
    got.keys = Object.keys(addon);
    report(got);
  `);
  assert.equal(r.status, 0, howItEnded(r));
  assert.deepEqual(r.reports, [{
    restoreFirst: 'laser-preview: standard output is not redirected',
    fileStillOpen: 'ok',
    fileBytes: 0,
    keys: ['toImageSync', 'toImage', 'toBufferSync', 'toBuffer'],
  }]);
  assert.equal(r.stdout, `input file : ${typical}\n`);
});
