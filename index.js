'use strict';

// The native add-on does all the work; this file finds a binary that loads in
// this process and hands on its calls. The candidates, in order:
//
//   1. the local build, build/Release/addon.node (what `npm rebuild` or
//      `npm run setup` in a checkout makes); passed over when PREBUILDS_ONLY=1;
//   2. the prebuilt binaries made for this platform, architecture and Node ABI,
//      prebuilds/<platform>-<arch>/laser-preview.abi<ABI>.node;
//   3. the entries of FALLBACKS below, a last resort when no native binary
//      loads (none yet).
//
// A candidate that is missing, or that is there but does not load here (built
// for another Node ABI, another architecture or a newer C library), is passed
// over for the next; when none loads, one error names each and why.

const fs = require('fs');
const path = require('path');

// Last candidates, tried after every native binary in this order: each is
// { what, file, load(file) } and returns the module's calls.
const FALLBACKS = [];

// Whether the C library here is musl, for binaries tagged with their libc.
function isMusl() {
  if (process.platform !== 'linux') return false;
  const report = typeof process.report?.getReport === 'function' ? process.report.getReport() : null;
  return report ? !report.header.glibcVersionRuntime : fs.existsSync('/etc/alpine-release');
}

// The prebuilt binaries in `folder` made for this runtime and ABI: file names
// are the package name and dot-separated tags (node or electron, abi<N>,
// glibc or musl, armv<N>), ending in .node.
function prebuiltFor(folder) {
  let names;
  try {
    names = fs.readdirSync(folder);
  } catch {
    return { files: [], others: [] };
  }
  const runtime = process.versions.electron ? 'electron' : 'node';
  const abi = `abi${process.versions.modules}`;
  const files = [];
  const others = [];
  for (const name of names.filter((n) => n.endsWith('.node')).sort()) {
    const tags = name.split('.').slice(1, -1);
    const fits = tags.includes(abi) &&
      (runtime === 'node' ? !tags.includes('electron') && !tags.includes('node-webkit') : tags.includes(runtime)) &&
      !(tags.includes('musl') && !isMusl()) && !(tags.includes('glibc') && isMusl());
    (fits ? files : others).push(name);
  }
  return { files: files.map((n) => path.join(folder, n)), others };
}

// Why a binary did not load, in one line: the ABI it was built for when that
// is the cause, else the loader's own words.
function reasonOf(err) {
  const text = String(err && err.message ? err.message : err).replace(/\s+/g, ' ').trim();
  const abi = /NODE_MODULE_VERSION (\d+)\. This version of Node\.js requires NODE_MODULE_VERSION (\d+)/.exec(text);
  if (abi) return `built for another Node.js (NODE_MODULE_VERSION ${abi[1]}; this one needs ${abi[2]})`;
  return text.replace(/^Error: /, '');
}

// Tries the candidates in order; returns { addon, file } of the first that
// loads, or throws one error that lists them all.
function loadAddon(root) {
  const tried = [];
  const attempt = (what, file, load = require) => {
    try {
      return { addon: load(file), file };
    } catch (err) {
      tried.push(`${what} ${file}: ${err && err.code === 'MODULE_NOT_FOUND' ? 'not there' : reasonOf(err)}`);
      return null;
    }
  };

  const local = path.join(root, 'build', 'Release', 'addon.node');
  if (process.env.PREBUILDS_ONLY === '1') {
    tried.push(`the local build ${local}: passed over (PREBUILDS_ONLY=1)`);
  } else if (!fs.existsSync(local)) {
    tried.push(`the local build ${local}: not built`);
  } else {
    const got = attempt('the local build', local);
    if (got) return got;
  }

  const folder = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
  const { files, others } = prebuiltFor(folder);
  for (const file of files) {
    const got = attempt('the prebuilt binary', file);
    if (got) return got;
  }
  if (files.length === 0) {
    tried.push(`the prebuilt binaries ${folder}: none for ABI ${process.versions.modules}` +
      (others.length ? ` (there: ${others.join(', ')})` : ''));
  }

  for (const { what, file, load } of FALLBACKS) {
    const got = attempt(what, file, load);
    if (got) return got;
  }

  const err = new Error(
    `laser-preview: no build of the native add-on loads in this Node.js (${process.version}, ` +
    `${process.platform}-${process.arch}, ABI ${process.versions.modules}). Tried, in order:\n` +
    tried.map((line) => `  - ${line}\n`).join('') +
    `Build one for this Node.js with "npm rebuild laser-preview" (in a checkout: "npm run setup" in ${root}).`);
  err.code = 'LASER_PREVIEW_NO_BUILD';
  err.tried = tried;
  throw err;
}

const { addon, file } = loadAddon(__dirname);

// Assigned one by one, so that ES modules can import the calls by name.
exports.toImageSync = addon.toImageSync;
exports.toImage = addon.toImage;
exports.toBufferSync = addon.toBufferSync;
exports.toBuffer = addon.toBuffer;
// The add-on's constants (the default pixel limit, the header markers), not
// enumerable as on the add-on itself: a property of the module, not a named
// export of its ES module face. So are the binary itself (for the tool's
// private calls) and the file it was loaded from.
Object.defineProperty(exports, 'constants', { enumerable: false, value: addon.constants });
Object.defineProperty(exports, '_addon', { enumerable: false, value: addon });
Object.defineProperty(exports, '_addonFile', { enumerable: false, value: file });
