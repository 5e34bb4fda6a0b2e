'use strict';
// The package as a user gets it: an ES module imports both calls by name and
// as the default export, and the packed tarball holds what a user needs and
// nothing else.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, tempDir, writeJob, TYPICAL_JOB } = require('./helpers/common');

const dir = tempDir('package');

test('an ES module imports the two calls by name and as the default export', () => {
  // A project beside the package that reaches it by name, as npm lays it out.
  const project = path.join(dir, 'esm-project');
  fs.mkdirSync(path.join(project, 'node_modules'), { recursive: true });
  fs.symlinkSync(ROOT, path.join(project, 'node_modules', 'laser-preview'), 'dir');
  const input = writeJob(dir, 'typical.gcode', TYPICAL_JOB);
  const output = path.join(dir, 'typical.png');
  fs.writeFileSync(path.join(project, 'main.mjs'), `
    import { toImage, toImageSync } from 'laser-preview';
    import laserPreview from 'laser-preview';
    import * as namespace from 'laser-preview';
    import { createRequire } from 'node:module';
    const required = createRequire(import.meta.url)('laser-preview');
    const result = await toImage({ input: ${JSON.stringify(input)}, output: ${JSON.stringify(output)} });
    process.stdout.write(JSON.stringify({
      named: [typeof toImage, typeof toImageSync],
      defaultIsRequired: laserPreview === required,
      sameCalls: toImage === required.toImage && toImageSync === required.toImageSync &&
        laserPreview.toImage === toImage && namespace.toImageSync === toImageSync,
      // Node 24 and later add a 'module.exports' key of their own.
      namespaceKeys: Object.keys(namespace).filter((k) => k !== 'module.exports').sort(),
      success: result.success,
      sync: toImageSync({ input: ${JSON.stringify(input)}, output: ${JSON.stringify(output)} }).totalLines,
    }));
  `);
  const r = spawnSync(process.execPath, ['main.mjs'], { cwd: project, encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  // The add-on's "input file : " lines come first; the report is the last line.
  assert.deepEqual(JSON.parse(r.stdout.split('\n').pop()), {
    named: ['function', 'function'],
    defaultIsRequired: true,
    sameCalls: true,
    namespaceKeys: ['default', 'toImage', 'toImageSync'],
    success: true,
    sync: 5,
  });
});

test('the packed tarball holds the add-on\'s sources, LodePNG\'s and the prebuilt binaries, and no tests', () => {
  const r = spawnSync('npm', ['pack', '--dry-run', '--json'], { cwd: ROOT, encoding: 'utf8', timeout: 100000 });
  assert.equal(r.status, 0, r.stderr);
  const files = JSON.parse(r.stdout)[0].files.map((f) => f.path).sort();

  const fixed = [
    'README.md', 'THIRD_PARTY_NOTICES.md', 'package.json', 'index.js', 'index.d.ts',
    'bin/laser-preview.js', 'binding.gyp', 'sources.txt',
    'deps/lodepng/lodepng.c', 'deps/lodepng/lodepng.h',
    'scripts/install.js', 'scripts/native-deps.js', 'scripts/node-lines.sh', 'scripts/setup.sh',
    'examples/demo.gcode',
  ];
  // Every source of the add-on, and whatever binaries `npm run prebuild` made.
  const src = fs.readdirSync(path.join(ROOT, 'src')).filter((f) => /\.(cc|h)$/.test(f)).map((f) => `src/${f}`);
  const prebuildsDir = path.join(ROOT, 'prebuilds');
  const prebuilds = fs.existsSync(prebuildsDir)
    ? fs.readdirSync(prebuildsDir).flatMap((d) =>
      fs.readdirSync(path.join(prebuildsDir, d)).filter((f) => f.endsWith('.node')).map((f) => `prebuilds/${d}/${f}`))
    : [];
  assert.deepEqual(files, [...fixed, ...src, ...prebuilds].sort());
  // The copy of LodePNG made for packing is gone again.
  assert.equal(fs.existsSync(path.join(ROOT, 'deps')), false);
});
