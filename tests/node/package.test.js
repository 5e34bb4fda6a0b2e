'use strict';
// The package as a user gets it: an ES module imports both calls by name and
// as the default export, the exports map opens the documented entry points
// and no other file, and the packed tarball holds what a user needs and
// nothing else.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, tempDir, writeJob, TYPICAL_JOB } = require('./helpers/common');

const dir = tempDir('package');

// A project beside the package that reaches it by name, as npm lays it out.
function projectWithPackage(name) {
  const project = path.join(dir, name);
  fs.mkdirSync(path.join(project, 'node_modules'), { recursive: true });
  fs.symlinkSync(ROOT, path.join(project, 'node_modules', 'laser-preview'), 'dir');
  return project;
}

// The documented entry points and where each leads, and files of the package
// that are reached only through those.
const EXPORTED = {
  'laser-preview': 'index.js',
  'laser-preview/package.json': 'package.json',
  'laser-preview/bin/laser-preview.js': 'bin/laser-preview.js',
};
const NOT_EXPORTED = [
  'laser-preview/index.js', 'laser-preview/index', 'laser-preview/index.d.ts', 'laser-preview/src/render_run.cc',
  'laser-preview/build/Release/addon.node', 'laser-preview/scripts/install.js', 'laser-preview/bin/laser-preview',
];

test('an ES module imports the calls by name and as the default export', () => {
  const project = projectWithPackage('esm-project');
  const input = writeJob(dir, 'typical.gcode', TYPICAL_JOB);
  const output = path.join(dir, 'typical.png');
  fs.writeFileSync(path.join(project, 'main.mjs'), `
    import { toBuffer, toBufferSync, toImage, toImageSync } from 'laser-preview';
    import laserPreview from 'laser-preview';
    import * as namespace from 'laser-preview';
    import { createRequire } from 'node:module';
    const required = createRequire(import.meta.url)('laser-preview');
    const result = await toImage({ input: ${JSON.stringify(input)}, output: ${JSON.stringify(output)} });
    process.stdout.write(JSON.stringify({
      named: [typeof toImage, typeof toImageSync, typeof toBuffer, typeof toBufferSync],
      defaultIsRequired: laserPreview === required,
      sameCalls: toImage === required.toImage && toImageSync === required.toImageSync &&
        laserPreview.toImage === toImage && namespace.toImageSync === toImageSync &&
        toBuffer === required.toBuffer && toBufferSync === required.toBufferSync,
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
    named: ['function', 'function', 'function', 'function'],
    defaultIsRequired: true,
    sameCalls: true,
    namespaceKeys: ['default', 'toBuffer', 'toBufferSync', 'toImage', 'toImageSync'],
    success: true,
    sync: 5,
  });
});

test('require and import resolve the documented entry points through the exports map, and no other file', () => {
  const project = projectWithPackage('exports-project');
  fs.writeFileSync(path.join(project, 'main.mjs'), `
    import { createRequire } from 'node:module';
    import { fileURLToPath } from 'node:url';
    const require = createRequire(import.meta.url);
    const attempt = (resolve) => (name) => {
      try { return [name, resolve(name)]; } catch (err) { return [name, err.code]; }
    };
    const names = ${JSON.stringify([...Object.keys(EXPORTED), ...NOT_EXPORTED])};
    process.stdout.write(JSON.stringify({
      required: names.map(attempt((n) => require.resolve(n))),
      imported: names.map(attempt((n) => fileURLToPath(import.meta.resolve(n)))),
    }));
  `);
  const r = spawnSync(process.execPath, ['main.mjs'], { cwd: project, encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  const real = fs.realpathSync(ROOT);
  const want = [
    ...Object.entries(EXPORTED).map(([name, file]) => [name, path.join(real, file)]),
    ...NOT_EXPORTED.map((name) => [name, 'ERR_PACKAGE_PATH_NOT_EXPORTED']),
  ];
  const { required, imported } = JSON.parse(r.stdout);
  assert.deepEqual(required, want, 'require');
  assert.deepEqual(imported, want, 'import');
});

test('TypeScript finds the types through the exports map from CommonJS and ES modules alike', () => {
  const project = projectWithPackage('types-project');
  fs.writeFileSync(path.join(project, 'tsconfig.json'), JSON.stringify({
    compilerOptions: { strict: true, noEmit: true, module: 'node16', moduleResolution: 'node16', types: [] },
    files: ['uses.cts', 'uses.mts', 'refused.mts'],
  }));
  const uses = `import { toImageSync, type RenderResult } from 'laser-preview';
    const r: RenderResult = toImageSync({ input: 'a.gcode', output: 'a.png' });
    export const lines: number = typeof r === 'object' && r.success ? r.totalLines : 0;
    // @ts-expect-error: density is a number
    toImageSync({ input: 'a.gcode', output: 'a.png', density: 'high' });
  `;
  fs.writeFileSync(path.join(project, 'uses.cts'), uses);
  fs.writeFileSync(path.join(project, 'uses.mts'), uses + 'import laserPreview from \'laser-preview\';\nlaserPreview.toImage({ input: \'a\', output: \'b\' });\n');
  fs.writeFileSync(path.join(project, 'refused.mts'), 'export * as addon from \'laser-preview/index.js\';\n');
  const tsc = require.resolve('typescript/bin/tsc');
  const r = spawnSync(process.execPath, [tsc, '-p', project], { cwd: project, encoding: 'utf8', timeout: 100000 });
  // The one error is the path the map does not open.
  const errors = r.stdout.split('\n').filter((l) => /error TS/.test(l));
  assert.equal(errors.length, 1, r.stdout);
  assert.match(errors[0], /^refused\.mts\(1,24\): error TS2307: Cannot find module 'laser-preview\/index\.js'/);
});

test('the packed tarball holds the add-on\'s sources, LodePNG\'s and the prebuilt binaries, and no tests', () => {
  const r = spawnSync('npm', ['pack', '--dry-run', '--json'], { cwd: ROOT, encoding: 'utf8', timeout: 100000 });
  assert.equal(r.status, 0, r.stderr);
  const files = JSON.parse(r.stdout)[0].files.map((f) => f.path).sort();

  const fixed = [
    'README.md', 'LICENSE', 'THIRD_PARTY_NOTICES.md', 'package.json', 'index.js', 'index.d.ts',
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
