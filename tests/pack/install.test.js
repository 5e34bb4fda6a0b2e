'use strict';
// The tarball as a fresh clone of this commit packs it, installed as a user
// installs it on a machine where no compiler can be reached: it must carry a
// prebuilt binary for every Node line, load it on each, and render the demo
// job exactly as a build from source does. A pack that cannot make its
// binaries must fail and leave no tarball.
//
// Needs the checkout's own build (`npm test` or scripts/setup.sh --addon-only).
// Run by .ci/run as `npm run test:pack`, after `npm run test:node-lines`: the
// clone's pack makes its binaries by the same path as any fresh clone
// (scripts/node-lines.sh prebuild), which takes them from the cache where
// they were built from the same sources. It fetches the npm packages from
// npm's cache when they are there. Also checks what the prebuilt binaries
// need of the system they load on.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { decodePng } = require('../node/helpers/png');

const ROOT = path.resolve(__dirname, '..', '..');
const DEMO = path.join(ROOT, 'examples', 'demo.gcode');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'laser-preview-pack-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

function run(command, args, options) {
  const r = spawnSync(command, args, { encoding: 'utf8', timeout: 300000, maxBuffer: 64 << 20, ...options });
  assert.equal(r.error, undefined, `${command} ${args.join(' ')}: ${r.error}`);
  assert.equal(r.status, 0, `${command} ${args.join(' ')} exited with ${r.status}\n${r.stdout}\n${r.stderr}`);
  return r;
}

// The Node releases the prebuilt binaries are made for, each with its node.
const lines = run('bash', [path.join(ROOT, 'scripts', 'node-lines.sh'), 'lines']).stdout.trim().split('\n');
const nodes = lines.map((version) => ({
  version,
  node: path.join(run('bash', [path.join(ROOT, 'scripts', 'node-lines.sh'), 'prefix', version]).stdout.trim(), 'bin', 'node'),
}));

// A PATH that holds node and the sh that npm runs scripts with, nothing else:
// no compiler, make, python or bash of a build can be found through it.
function bareEnv(node) {
  const bin = fs.mkdtempSync(path.join(dir, 'bin-'));
  fs.symlinkSync(node, path.join(bin, 'node'));
  fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
  const env = { HOME: process.env.HOME, PATH: bin, CC: '/bin/false', CXX: '/bin/false', LANG: 'C.UTF-8' };
  if (process.env.npm_config_cache) env.npm_config_cache = process.env.npm_config_cache;
  return env;
}

// A clone of the checkout's HEAD with its npm packages, packed by `npm pack`:
// only what git holds, nothing of the working tree beside it.
let packing;
function packFreshClone() {
  if (packing) return packing;
  const clone = path.join(dir, 'clone');
  const head = run('git', ['rev-parse', 'HEAD'], { cwd: ROOT }).stdout.trim();
  run('git', ['clone', '--quiet', '--no-checkout', ROOT, clone]);
  run('git', ['checkout', '--quiet', '--detach', head], { cwd: clone });
  run('npm', ['ci', '--ignore-scripts', '--prefer-offline', '--no-audit', '--no-fund'], { cwd: clone });
  assert.equal(fs.existsSync(path.join(clone, 'prebuilds')), false, 'the clone came with prebuilt binaries');
  const out = path.join(dir, 'packed');
  fs.mkdirSync(out);
  const r = run('npm', ['pack', '--json', '--pack-destination', out], { cwd: clone, timeout: 600000 });
  const packed = JSON.parse(r.stdout)[0];
  process.stderr.write(`pack: ${packed.filename}: ${packed.size} bytes packed, ${packed.unpackedSize} unpacked, ` +
    `${packed.entryCount} files\n`);
  packing = { clone, tarball: path.join(out, packed.filename), files: packed.files.map((f) => f.path) };
  return packing;
}

// The demo job as the build of this checkout renders it.
function renderFromSource() {
  assert.ok(fs.existsSync(path.join(ROOT, 'build', 'Release', 'addon.node')),
    'the checkout has no build of its own; run "npm test" or scripts/setup.sh --addon-only first');
  const output = path.join(dir, 'from-source.png');
  const script = `process.stdout.write('\\n' + JSON.stringify(require(${JSON.stringify(ROOT)})
    .toImageSync({ input: ${JSON.stringify(DEMO)}, output: ${JSON.stringify(output)}, density: 10 })))`;
  const r = run(process.execPath, ['-e', script], { env: { ...process.env, PREBUILDS_ONLY: '' } });
  return { result: JSON.parse(r.stdout.split('\n').pop()), png: fs.readFileSync(output) };
}

function sameRender(got, want, what) {
  const { savePath: a, ...gotRest } = got.result;
  const { savePath: b, ...wantRest } = want.result;
  assert.ok(a && b, what);
  assert.deepEqual(gotRest, wantRest, what);
  assert.ok(got.png.equals(want.png), `${what}: the PNG bytes differ`);
  const p = decodePng(got.png);
  const q = decodePng(want.png);
  assert.deepEqual([p.width, p.height], [q.width, q.height], what);
  assert.ok(Buffer.from(p.rgba).equals(Buffer.from(q.rgba)), `${what}: the pixels differ`);
}

test('a fresh clone\'s tarball installs with no compiler reachable and renders the demo job as a build from source does', () => {
  const want = renderFromSource();
  const { tarball, files } = packFreshClone();
  for (const { version, node } of nodes) {
    const abi = run(node, ['-p', 'process.versions.modules']).stdout.trim();
    const binary = `prebuilds/${process.platform}-${process.arch}/laser-preview.abi${abi}.node`;
    assert.ok(files.includes(binary), `the tarball has no ${binary} for node ${version}`);
  }

  // An empty project, and npm run by the machine's node with nothing else on PATH.
  const project = path.join(dir, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'uses-laser-preview', private: true }));
  const npmCli = path.join(run('npm', ['root', '-g']).stdout.trim(), 'npm', 'bin', 'npm-cli.js');
  const env = bareEnv(process.execPath);
  run(process.execPath, [npmCli, 'install', '--prefer-offline', '--no-audit', '--no-fund', tarball],
    { cwd: project, env });
  const installed = path.join(project, 'node_modules', 'laser-preview');
  assert.equal(fs.existsSync(path.join(installed, 'build')), false, 'the install built from source');

  // Every Node line loads its own prebuilt binary from the installed package.
  for (const { version, node } of nodes) {
    const lineEnv = bareEnv(node);
    const output = path.join(project, `demo-${version}.png`);
    const script = `import { toImageSync } from 'laser-preview';
      import { createRequire } from 'node:module';
      const loaded = createRequire(import.meta.url)('laser-preview')._addonFile;
      const result = toImageSync({ input: ${JSON.stringify(DEMO)}, output: ${JSON.stringify(output)}, density: 10 });
      process.stdout.write('\\n' + JSON.stringify({ loaded, version: process.versions.node, result }));`;
    const r = run(node, ['--input-type=module', '-e', script], { cwd: project, env: lineEnv });
    const got = JSON.parse(r.stdout.split('\n').pop());
    assert.equal(got.version, version);
    assert.equal(path.relative(installed, got.loaded),
      path.join('prebuilds', `${process.platform}-${process.arch}`, `laser-preview.abi${run(node, ['-p', 'process.versions.modules']).stdout.trim()}.node`));
    sameRender({ result: got.result, png: fs.readFileSync(output) }, want, `node ${version}`);
  }

  // The command-line tool as npm links it.
  const cliOut = path.join(project, 'demo-cli.png');
  const r = run(process.execPath, [path.join(project, 'node_modules', '.bin', 'laser-preview'), DEMO, '-o', cliOut, '--json'],
    { cwd: project, env });
  sameRender({ result: JSON.parse(r.stdout), png: fs.readFileSync(cliOut) }, want, 'the tool');

  // TypeScript finds the types through the installed package, from an ES module.
  fs.writeFileSync(path.join(project, 'check.mts'), `import laserPreview, { toImage, type RenderResult } from 'laser-preview';
    const a: Promise<RenderResult> = toImage({ input: 'a.gcode', output: 'a.png' });
    const b: RenderResult = laserPreview.toImageSync({ input: 'a.gcode', output: 'a.png' });
    void a; void b;\n`);
  fs.writeFileSync(path.join(project, 'tsconfig.json'), JSON.stringify({
    compilerOptions: { strict: true, noEmit: true, module: 'nodenext', moduleResolution: 'nodenext', types: [] },
    files: ['check.mts'],
  }));
  run(process.execPath, [path.join(ROOT, 'node_modules', 'typescript', 'bin', 'tsc'), '-p', project], { cwd: project, env });
});

// The C library and C++ run-time versions the README promises the prebuilt
// binaries need at most, and no shared library beyond those run-times.
test('the prebuilt binaries need no newer glibc or libstdc++ than the README says', (t) => {
  if (spawnSync('objdump', ['--version']).status !== 0) return t.skip('no objdump here');
  const compare = (a, b) => {
    for (let i = 0; i < Math.max(a.length, b.length); i++) {
      if ((a[i] || 0) !== (b[i] || 0)) return (a[i] || 0) - (b[i] || 0);
    }
    return 0;
  };
  // The newest symbol version of a library that a binary asks for.
  const newest = (symbols, prefix) => [...symbols.matchAll(new RegExp(`\\(${prefix}_([0-9.]+)\\)`, 'g'))]
    .map((m) => m[1].split('.').map(Number)).sort(compare).pop();
  const folder = path.join(packFreshClone().clone, 'prebuilds', `${process.platform}-${process.arch}`);
  for (const file of fs.readdirSync(folder).filter((f) => f.endsWith('.node'))) {
    const symbols = run('objdump', ['-T', path.join(folder, file)]).stdout;
    assert.ok(compare(newest(symbols, 'GLIBC'), [2, 35]) <= 0, `${file}: GLIBC_${newest(symbols, 'GLIBC').join('.')}`);
    assert.ok(compare(newest(symbols, 'GLIBCXX'), [3, 4, 30]) <= 0, `${file}: GLIBCXX_${newest(symbols, 'GLIBCXX').join('.')}`);
    const needed = [...run('objdump', ['-p', path.join(folder, file)]).stdout.matchAll(/NEEDED\s+(\S+)/g)]
      .map((m) => m[1]).sort();
    // The dynamic loader comes with the C library: a thread-local variable of
    // the add-on's asks it for its storage.
    const runTimes = ['ld-linux-x86-64.so.2', 'libc.so.6', 'libgcc_s.so.1', 'libm.so.6', 'libstdc++.so.6'];
    assert.deepEqual(needed.filter((lib) => !runTimes.includes(lib)), [], file);
    assert.ok(needed.includes('libc.so.6'), file);
  }
});

test('a pack that cannot make the prebuilt binaries fails, says how to make them and leaves no tarball', () => {
  const { clone } = packFreshClone();
  const out = fs.mkdtempSync(path.join(dir, 'failed-pack-'));
  // A Node release that does not exist: its headers cannot be fetched.
  const r = spawnSync('npm', ['pack', '--pack-destination', out], {
    cwd: clone, encoding: 'utf8', timeout: 300000, env: { ...process.env, LASER_PREVIEW_NODE_LINES: '0.0.1' },
  });
  assert.equal(r.error, undefined);
  assert.notEqual(r.status, 0, `npm pack succeeded without the binaries\n${r.stdout}\n${r.stderr}`);
  assert.match(r.stderr, /nothing was packed/);
  assert.match(r.stderr, /npm run prebuild/);
  assert.deepEqual(fs.readdirSync(out), []);
  assert.equal(fs.existsSync(path.join(clone, 'deps')), false, 'the copy of LodePNG made for packing was left behind');
});
