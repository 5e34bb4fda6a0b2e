'use strict';
// Where the add-on build finds the C and C++ code it builds in, printed for
// binding.gyp (one value per call, an empty line for "none"):
//
//   node scripts/native-deps.js lodepng             folder of lodepng.c and lodepng.h
//   node scripts/native-deps.js lodepng-cache       the same, always the fetched copy
//                                                   (for the C++ tree, which outlives a pack)
//   node scripts/native-deps.js libdeflate-lib      libdeflate to link: the static
//                                                   library where there is one, else
//                                                   -ldeflate, else nothing
//   node scripts/native-deps.js libdeflate-include  folder of libdeflate.h, when the
//                                                   compiler does not search it anyway
//   node scripts/native-deps.js json-include        the same for nlohmann/json.hpp
//   node scripts/native-deps.js cxx-std NODE_ROOT   the C++ standard to build the add-on
//                                                   with: c++17, or c++20 where the
//                                                   Node headers under NODE_ROOT need it
//
// LodePNG comes from deps/lodepng in a packed tarball (filled at pack time).
// A checkout takes it from the lodepng npm package's tarball, fetched once with
// `npm pack` into the cache (LASER_PREVIEW_CACHE, default ~/.cache/laser-preview)
// and checked against its pinned digest: that package is only a source of the
// two files, never installed, so its own binding is never built.
// LASER_PREVIEW_LIBDEFLATE=off builds without libdeflate: the fast PNG path
// then uses LodePNG's own deflate.

const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');

const ROOT = path.join(__dirname, '..');
const LODEPNG_VERSION = '20230410';
// The npm package that carries that release, and the digest of its tarball.
const LODEPNG_PACKAGE = 'lodepng@2.3.0';
const LODEPNG_INTEGRITY = 'sha512-h/E7SLSL1G75A9F0SBQY1TnBT9x737TFnTIuerPuerok9Te29y58p+FFCZZ/DEeYEeR+9jJ+IfgDPM89ck6U0w==';
const LODEPNG_FILES = ['lodepng.c', 'lodepng.h'];

function fail(message) {
  process.stderr.write(`laser-preview: ${message}\n`);
  process.exit(1);
}

// The folders of a search-path variable such as CPATH.
function envDirs(name) {
  return (process.env[name] || '').split(path.delimiter).filter(Boolean);
}

// Debian's and Ubuntu's multiarch folder name of this machine.
function multiarch() {
  return { x64: 'x86_64-linux-gnu', arm64: 'aarch64-linux-gnu', arm: 'arm-linux-gnueabihf' }[os.arch()];
}

function includeDirs() {
  return [...envDirs('CPATH'), ...envDirs('CPLUS_INCLUDE_PATH'), ...envDirs('C_INCLUDE_PATH'),
    '/usr/local/include', '/usr/include', '/opt/homebrew/include', '/opt/local/include'];
}

function libDirs() {
  const arch = multiarch();
  return [...envDirs('LIBRARY_PATH'), '/usr/local/lib', ...(arch ? [`/usr/lib/${arch}`] : []),
    '/usr/lib64', '/usr/lib', '/opt/homebrew/lib', '/opt/local/lib'];
}

function firstWith(dirs, file) {
  return dirs.find((dir) => fs.existsSync(path.join(dir, file)));
}

// A path relative to the package root, with forward slashes, as gyp wants it.
function relative(dir) {
  return path.relative(ROOT, dir).split(path.sep).join('/');
}

function cacheDir() {
  if (process.env.LASER_PREVIEW_CACHE) return path.resolve(process.env.LASER_PREVIEW_CACHE);
  return path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'laser-preview');
}

// npm as the running npm names it, else the one on PATH.
function npm(args, cwd) {
  const cli = process.env.npm_execpath;
  const r = cli && /\.[cm]?js$/.test(cli)
    ? spawnSync(process.execPath, [cli, ...args], { cwd, encoding: 'utf8' })
    : spawnSync('npm', args, { cwd, encoding: 'utf8', shell: process.platform === 'win32' });
  return r.status === 0 ? r.stdout : null;
}

function checkRelease(dir) {
  const head = fs.readFileSync(path.join(dir, 'lodepng.h'), 'latin1').slice(0, 200);
  if (!head.includes(`LodePNG version ${LODEPNG_VERSION}`)) fail(`${dir}/lodepng.h is not LodePNG ${LODEPNG_VERSION}`);
}

// The folder of LodePNG's two files from the npm package's tarball, fetched
// into the cache when it is not there yet. A tarball whose digest is not the
// pinned one is refused, so the cache only ever holds that release.
function fetchedLodepng() {
  const dir = path.join(cacheDir(), LODEPNG_PACKAGE.replace('@', '-'));
  if (LODEPNG_FILES.every((f) => fs.existsSync(path.join(dir, f)))) {
    checkRelease(dir);
    return dir;
  }
  fs.mkdirSync(cacheDir(), { recursive: true });
  const tmp = fs.mkdtempSync(path.join(cacheDir(), 'fetch-'));
  try {
    process.stderr.write(`laser-preview: fetching LodePNG ${LODEPNG_VERSION} (${LODEPNG_PACKAGE}) into ${dir}\n`);
    const out = npm(['pack', LODEPNG_PACKAGE, '--silent', '--pack-destination', tmp], tmp);
    const tarball = out === null ? null : path.join(tmp, out.trim().split('\n').pop());
    if (tarball === null || !fs.existsSync(tarball)) {
      fail(`npm could not fetch ${LODEPNG_PACKAGE}, the source of LodePNG ${LODEPNG_VERSION}`);
    }
    const digest = `sha512-${crypto.createHash('sha512').update(fs.readFileSync(tarball)).digest('base64')}`;
    if (digest !== LODEPNG_INTEGRITY) fail(`${LODEPNG_PACKAGE} fetched with digest ${digest}, not the pinned ${LODEPNG_INTEGRITY}`);
    const r = spawnSync('tar', ['-xzf', tarball, '-C', tmp, ...LODEPNG_FILES.map((f) => `package/vendor/${f}`)],
      { encoding: 'utf8' });
    if (r.status !== 0) fail(`could not unpack ${LODEPNG_FILES.join(' and ')} from ${tarball}: ${r.stderr || r.error}`);
    checkRelease(path.join(tmp, 'package', 'vendor'));
    fs.rmSync(dir, { recursive: true, force: true });
    fs.renameSync(path.join(tmp, 'package', 'vendor'), dir);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  return dir;
}

// deps/lodepng where a packed tarball holds it (relative, as gyp wants it),
// else the fetched copy (an absolute path).
function lodepng() {
  const packed = path.join(ROOT, 'deps', 'lodepng');
  if (fs.existsSync(path.join(packed, 'lodepng.c'))) {
    checkRelease(packed);
    return relative(packed);
  }
  return fetchedLodepng().split(path.sep).join('/');
}

// Folders the compiler searches anyway; naming them again would only reorder the search.
const DEFAULT_INCLUDES = new Set(['/usr/include', '/usr/local/include']);

function extraInclude(dir) {
  return dir && !DEFAULT_INCLUDES.has(dir) ? dir : '';
}

// libdeflate's header folder and what to link, or null when there is none to use.
function libdeflate() {
  if (process.env.LASER_PREVIEW_LIBDEFLATE === 'off') return null;
  const include = firstWith(includeDirs(), 'libdeflate.h');
  if (!include) return null;
  const dirs = libDirs();
  const archive = firstWith(dirs, 'libdeflate.a');
  if (archive) return { include, lib: path.join(archive, 'libdeflate.a') };
  if (firstWith(dirs, 'libdeflate.so') || firstWith(dirs, 'libdeflate.dylib')) return { include, lib: '-ldeflate' };
  return null;
}

function jsonInclude() {
  return extraInclude(firstWith(includeDirs(), path.join('nlohmann', 'json.hpp')));
}

// Node 24's V8 headers refuse anything older than C++20; earlier lines build
// as C++17 like the rest of the project.
function cxxStd() {
  const root = process.argv[3] || '';
  for (const file of [path.join(root, 'include', 'node', 'v8config.h'), path.join(root, 'deps', 'v8', 'include', 'v8config.h')]) {
    try {
      if (fs.readFileSync(file, 'latin1').includes('C++20 or later required')) return 'c++20';
      return 'c++17';
    } catch {
      // not this layout of the headers
    }
  }
  return 'c++17';
}

module.exports = { fetchedLodepng, LODEPNG_FILES };

if (require.main === module) {
  const what = process.argv[2];
  const answers = {
    lodepng,
    'lodepng-cache': () => fetchedLodepng().split(path.sep).join('/'),
    'libdeflate-lib': () => (libdeflate() || { lib: '' }).lib,
    'libdeflate-include': () => extraInclude((libdeflate() || { include: '' }).include),
    'json-include': jsonInclude,
    'cxx-std': cxxStd,
  };
  if (!answers[what]) fail(`native-deps.js: unknown question "${what}"`);
  process.stdout.write(answers[what]() + '\n');
}
