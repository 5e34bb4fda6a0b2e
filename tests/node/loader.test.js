'use strict';
// Which binary the module loads: the local build, else the prebuilt binary for
// this ABI, each passed over when it is there but does not load here, and one
// error naming every candidate when none loads. Each case is a copy of the
// package's loader in a folder of its own, with a binary that loads here (the
// one the checkout's module loads), a file that is no binary at all, or a
// prebuilt binary of another Node line when prebuilds/ holds one.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, tempDir } = require('./helpers/common');

const dir = tempDir('loader');
const GOOD = require(ROOT)._addonFile;
const ABI = process.versions.modules;
const PLATFORM = `${process.platform}-${process.arch}`;
const PREBUILT = `prebuilds/${PLATFORM}/laser-preview.abi${ABI}.node`;
const LOCAL = 'build/Release/addon.node';

// A prebuilt binary of another Node line, when `npm run prebuild` made one.
function otherLine() {
  const folder = path.join(ROOT, 'prebuilds', PLATFORM);
  if (!fs.existsSync(folder)) return null;
  const name = fs.readdirSync(folder).find((f) => /\.abi\d+\.node$/.test(f) && !f.includes(`.abi${ABI}.`));
  return name ? { file: path.join(folder, name), abi: /\.abi(\d+)\./.exec(name)[1] } : null;
}

// A package folder with the loader and the given files ('good', 'junk' or a
// path to copy); loads it in a node of its own and reports what it got.
let count = 0;
function loadPackage(files, env = {}) {
  const root = path.join(dir, `package-${++count}`);
  fs.mkdirSync(root);
  fs.copyFileSync(path.join(ROOT, 'index.js'), path.join(root, 'index.js'));
  for (const [name, from] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    if (from === 'junk') fs.writeFileSync(path.join(root, name), 'not a shared object\n');
    else fs.copyFileSync(from === 'good' ? GOOD : from, path.join(root, name));
  }
  const script = `try {
      const m = require(${JSON.stringify(root)});
      process.stdout.write(JSON.stringify({ file: m._addonFile, calls: typeof m.toImageSync }));
    } catch (e) {
      process.stdout.write(JSON.stringify({ code: e.code, message: e.message, tried: e.tried }));
    }`;
  const childEnv = { ...process.env, ...env };
  if (!('PREBUILDS_ONLY' in env)) delete childEnv.PREBUILDS_ONLY;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000, env: childEnv });
  assert.equal(r.status, 0, r.stderr);
  const got = JSON.parse(r.stdout);
  if (got.file) got.file = path.relative(root, got.file);
  return { root, got };
}

test('the first candidate that loads is used, and one that is there but does not load is passed over', () => {
  const cases = [
    { what: 'a build that loads comes before the prebuilt binary', files: { [LOCAL]: 'good', [PREBUILT]: 'good' }, want: LOCAL },
    { what: 'a build that is no binary is passed over', files: { [LOCAL]: 'junk', [PREBUILT]: 'good' }, want: PREBUILT },
    { what: 'no build at all', files: { [PREBUILT]: 'good' }, want: PREBUILT },
    { what: 'PREBUILDS_ONLY=1 passes over a build that loads', files: { [LOCAL]: 'good', [PREBUILT]: 'good' },
      env: { PREBUILDS_ONLY: '1' }, want: PREBUILT },
    { what: 'a prebuilt binary of another ABI is not tried', files: { [LOCAL]: 'good',
      [`prebuilds/${PLATFORM}/laser-preview.abi1.node`]: 'junk' }, want: LOCAL },
    { what: 'a prebuilt binary for another platform is not tried', files: { [LOCAL]: 'junk',
      [PREBUILT]: 'good', [`prebuilds/other-os-${process.arch}/laser-preview.abi${ABI}.node`]: 'junk' }, want: PREBUILT },
  ];
  const other = otherLine();
  if (other) cases.push({ what: 'a stale build of another Node line is passed over', files: { [LOCAL]: other.file, [PREBUILT]: 'good' }, want: PREBUILT });
  for (const { what, files, env, want } of cases) {
    const { got } = loadPackage(files, env);
    assert.deepEqual(got, { file: want, calls: 'function' }, what);
  }
});

test('when no candidate loads, one error names each and why, and the command that builds one', () => {
  const { root, got } = loadPackage({ [LOCAL]: 'junk', [PREBUILT]: 'junk' });
  assert.equal(got.code, 'LASER_PREVIEW_NO_BUILD');
  assert.equal(got.tried.length, 2, got.message);
  assert.match(got.tried[0], new RegExp(`^the local build ${path.join(root, LOCAL).replace(/[.\\]/g, '\\$&')}: .*(invalid ELF header|too short|not a mach-o)`, 'i'));
  assert.match(got.tried[1], new RegExp(`^the prebuilt binary ${path.join(root, PREBUILT).replace(/[.\\]/g, '\\$&')}: `));
  assert.ok(got.message.includes(`(${process.version}, ${PLATFORM}, ABI ${ABI})`), got.message);
  assert.ok(got.message.includes('"npm rebuild laser-preview"'), got.message);
  for (const line of got.tried) assert.ok(got.message.includes(`  - ${line}\n`), got.message);

  // Nothing there: each candidate is named as missing, with what the prebuilt folder holds.
  const none = loadPackage({ [`prebuilds/${PLATFORM}/laser-preview.abi1.node`]: 'junk' }).got;
  assert.equal(none.code, 'LASER_PREVIEW_NO_BUILD');
  assert.match(none.tried[0], /^the local build .*: not built$/);
  assert.match(none.tried[1], new RegExp(`: none for ABI ${ABI} \\(there: laser-preview\\.abi1\\.node\\)$`));
});

test('a stale build of another Node line is named with the ABI it was built for', { skip: otherLine() ? false :
  'prebuilds/ holds no binary of another Node line ("npm run prebuild" makes them)' }, () => {
  const other = otherLine();
  const { got } = loadPackage({ [LOCAL]: other.file });
  assert.equal(got.code, 'LASER_PREVIEW_NO_BUILD');
  assert.match(got.tried[0], new RegExp(`built for another Node\\.js \\(NODE_MODULE_VERSION ${other.abi}; this one needs ${ABI}\\)$`));
});
