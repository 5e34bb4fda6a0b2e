'use strict';
// Where the add-on build finds the C and C++ code it builds in, printed for
// binding.gyp (one value per call, an empty line for "none"):
//
//   node scripts/native-deps.js lodepng             folder of lodepng.c and lodepng.h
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
// LodePNG comes from deps/lodepng in a packed tarball (filled at pack time)
// and from the lodepng development package in a checkout. LASER_PREVIEW_LIBDEFLATE=off
// builds without libdeflate: the fast PNG path then uses LodePNG's own deflate.

const fs = require('fs');
const os = require('os');
const path = require('path');

const ROOT = path.join(__dirname, '..');
const LODEPNG_VERSION = '20230410';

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

function lodepng() {
  const candidates = [path.join(ROOT, 'deps', 'lodepng'), path.join(ROOT, 'node_modules', 'lodepng', 'vendor')];
  const dir = candidates.find((d) => fs.existsSync(path.join(d, 'lodepng.c')));
  if (!dir) {
    fail(`LodePNG's source is missing: neither deps/lodepng/ nor node_modules/lodepng/vendor/ holds lodepng.c ` +
      `(in a checkout, run "npm install --ignore-scripts")`);
  }
  const head = fs.readFileSync(path.join(dir, 'lodepng.h'), 'latin1').slice(0, 200);
  if (!head.includes(`LodePNG version ${LODEPNG_VERSION}`)) {
    fail(`${relative(dir)}/lodepng.h is not LodePNG ${LODEPNG_VERSION}`);
  }
  return relative(dir);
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

const what = process.argv[2];
const answers = {
  lodepng,
  'libdeflate-lib': () => (libdeflate() || { lib: '' }).lib,
  'libdeflate-include': () => extraInclude((libdeflate() || { include: '' }).include),
  'json-include': jsonInclude,
  'cxx-std': cxxStd,
};
if (!answers[what]) fail(`native-deps.js: unknown question "${what}"`);
process.stdout.write(answers[what]() + '\n');
