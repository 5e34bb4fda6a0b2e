'use strict';
// A build from source made by the install script, in a copy of the package as
// a tarball holds it: npm's nodedir setting for another Node line does not
// make a build for that line; a build for another runtime named on purpose
// is made for it and loads there; and a build that does not load in the
// running node fails the install with one message that says why.
//
// Needs a compiler and the Node 22 line (scripts/node-lines.sh fetches it
// from the npm registry into its cache); skipped with the reason otherwise.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const OTHER = process.versions.node.startsWith('22.') ? '24.24.0' : '22.24.0';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'laser-preview-build-target-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const prefix = spawnSync('bash', [path.join(ROOT, 'scripts', 'node-lines.sh'), 'prefix', OTHER],
  { encoding: 'utf8', timeout: 300000 });
const otherPrefix = prefix.status === 0 ? prefix.stdout.trim() : null;
const skip = otherPrefix ? false : `node ${OTHER} is not in the cache and could not be fetched: ${prefix.stderr}`;

// The package's files as a tarball holds them, with nan beside them.
let count = 0;
function stage() {
  const root = path.join(dir, `package-${++count}`);
  fs.mkdirSync(path.join(root, 'scripts'), { recursive: true });
  for (const f of ['package.json', 'index.js', 'binding.gyp', 'sources.txt', 'src']) {
    fs.cpSync(path.join(ROOT, f), path.join(root, f), { recursive: true });
  }
  for (const f of ['install.js', 'setup.sh', 'native-deps.js', 'node-lines.sh']) {
    fs.copyFileSync(path.join(ROOT, 'scripts', f), path.join(root, 'scripts', f));
  }
  const r = spawnSync(process.execPath, [path.join(ROOT, 'scripts', 'pack-deps.js'), root], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  fs.mkdirSync(path.join(root, 'node_modules'));
  fs.symlinkSync(path.join(ROOT, 'node_modules', 'nan'), path.join(root, 'node_modules', 'nan'), 'dir');
  return root;
}

// The install script as npm runs it, with npm's settings in the environment.
function install(root, settings) {
  const env = { ...process.env, npm_config_build_from_source: 'true', ...settings };
  for (const key of Object.keys(env)) {
    if (/^npm_config_(nodedir|target|runtime|disturl)$/i.test(key) && !(key in settings)) delete env[key];
  }
  delete env.PREBUILDS_ONLY;
  const r = spawnSync(process.execPath, ['scripts/install.js'], { cwd: root, encoding: 'utf8', timeout: 400000, env });
  assert.equal(r.error, undefined, String(r.error));
  return r;
}

// What `require` of the package gives in the node `node`.
function loadIn(node, root) {
  const script = `try { process.stdout.write(JSON.stringify({ file: require(${JSON.stringify(root)})._addonFile })) }
    catch (e) { process.stdout.write(JSON.stringify({ code: e.code, message: e.message })) }`;
  const env = { ...process.env };
  delete env.PREBUILDS_ONLY;
  const r = spawnSync(node, ['-e', script], { encoding: 'utf8', timeout: 60000, env });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test(`npm's nodedir naming node ${OTHER} builds for the running node all the same`, { skip, timeout: 500000 }, () => {
  const root = stage();
  const r = install(root, { npm_config_nodedir: otherPrefix });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, new RegExp(`nodedir ${otherPrefix.replace(/[.\\]/g, '\\$&')} \\(node ${OTHER}\\) is not the running node's`));
  assert.deepEqual(loadIn(process.execPath, root), { file: path.join(root, 'build', 'Release', 'addon.node') });
});

test(`a build for node ${OTHER} named on purpose is made for it, and the running node passes over it`, { skip, timeout: 500000 }, () => {
  const root = stage();
  const r = install(root, { npm_config_runtime: 'node', npm_config_target: OTHER, npm_config_nodedir: otherPrefix });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, new RegExp(`built for node ${OTHER.replace(/\./g, '\\.')} as npm's settings ask`));
  const built = path.join(root, 'build', 'Release', 'addon.node');
  assert.deepEqual(loadIn(path.join(otherPrefix, 'bin', 'node'), root), { file: built });
  const here = loadIn(process.execPath, root);
  assert.equal(here.code, 'LASER_PREVIEW_NO_BUILD', here.message);
  assert.match(here.message, /the local build .*: built for another Node\.js \(NODE_MODULE_VERSION \d+; this one needs \d+\)/);

  // The same binary left by a build that was meant for this node: the
  // install does not pass it, and says for what it was built.
  const stub = stage();
  fs.writeFileSync(path.join(stub, 'scripts', 'setup.sh'), `mkdir -p build/Release && cp ${JSON.stringify(built)} build/Release/\n`);
  const failed = install(stub, {});
  assert.equal(failed.status, 1, failed.stdout + failed.stderr);
  const lines = failed.stderr.trim().split('\n');
  assert.equal(lines.length, 1, failed.stderr);
  const otherAbi = spawnSync(path.join(otherPrefix, 'bin', 'node'), ['-p', 'process.versions.modules'], { encoding: 'utf8' }).stdout.trim();
  assert.ok(lines[0].includes(`built for NODE_MODULE_VERSION ${otherAbi}, and this is node ${process.versions.node} ` +
    `(NODE_MODULE_VERSION ${process.versions.modules})`), lines[0]);
  assert.ok(lines[0].includes('"npm rebuild laser-preview"'), lines[0]);
});
