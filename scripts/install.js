'use strict';
// What `npm install` and `npm rebuild` run: nothing more when a prebuilt
// binary (or an earlier build) loads in this node, else a build from source
// for this node: scripts/setup.sh --addon-only where bash runs it, node-gyp
// directly elsewhere (Windows). `npm install --build-from-source` skips the
// prebuilt binaries. A build for this node must then load in it: when it does
// not, the install says why and fails, rather than leave a build that fails
// at require.

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const ROOT = path.join(__dirname, '..');
const BUILD = path.join(ROOT, 'build', 'Release', 'addon.node');
// npm's settings that name another runtime for the build (Electron's rebuild,
// for one): a build for it is not for this node and is not loaded here.
const runtime = process.env.npm_config_runtime || 'node';
const target = (process.env.npm_config_target || '').replace(/^v/, '');
const forOtherRuntime = runtime !== 'node' || (target !== '' && target !== process.versions.node);

function loads() {
  try {
    require(ROOT);
    return true;
  } catch {
    return false;
  }
}

// The running node first on PATH, so that the build and what it runs use it.
function run(command, args, env = process.env) {
  const PATH = [path.dirname(process.execPath), env.PATH].filter(Boolean).join(path.delimiter);
  const r = spawnSync(command, args, {
    cwd: ROOT, stdio: 'inherit', shell: process.platform === 'win32', env: { ...env, PATH },
  });
  if (r.error) throw r.error;
  return r.status === null ? 1 : r.status;
}

function buildFromSource() {
  if (process.platform !== 'win32') return run('bash', [path.join('scripts', 'setup.sh'), '--addon-only']);
  const gyp = process.env.npm_config_node_gyp;
  const command = gyp ? process.execPath : 'node-gyp';
  const args = [...(gyp ? [gyp] : []), 'rebuild'];
  if (forOtherRuntime) return run(command, args);
  // node-gyp takes npm's settings from the environment over its command line.
  const env = Object.fromEntries(Object.entries(process.env)
    .filter(([key]) => !/^npm_config_(nodedir|target|runtime|disturl|dist_url)$/i.test(key)));
  return run(command, [...args, `--target=${process.versions.node}`, '--runtime=node'], env);
}

// Loads the build in a node of its own, as a require would; null when it
// loads, else one message on what it was built for and what mends it.
function loadFailure() {
  const r = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(BUILD)})`], { encoding: 'utf8' });
  if (r.status === 0 && !r.error) return null;
  const text = `${r.stderr || r.error || ''}`.replace(/\s+/g, ' ');
  const abi = /NODE_MODULE_VERSION (\d+)\. This version of Node\.js requires NODE_MODULE_VERSION (\d+)/.exec(text);
  let builtFor = '';
  try {
    builtFor = fs.readFileSync(path.join(ROOT, 'build', 'built-for.txt'), 'utf8').split(' ').slice(0, 2).join(' ');
  } catch {
    // Built by node-gyp directly: only the binary's own words say for what.
  }
  const what = [builtFor, abi ? `NODE_MODULE_VERSION ${abi[1]}` : ''].filter(Boolean).join(', ');
  const why = abi ? '' : ` (${(/Error: ([^\n]*?)(?= at |$)/.exec(text) || [null, text.trim()])[1]})`;
  return `laser-preview: the add-on built from source (${BUILD}) does not load in this Node.js: ` +
    `it was built for ${what || 'another runtime'}${why}, and this is node ${process.versions.node} ` +
    `(NODE_MODULE_VERSION ${process.versions.modules}). Rebuild it for this node with "npm rebuild laser-preview", ` +
    'with no nodedir, target or runtime of another node in npm\'s settings ("npm config get nodedir" shows one).';
}

if (process.env.npm_config_build_from_source !== 'true' && loads()) process.exit(0);
const status = buildFromSource();
if (status !== 0) process.exit(status);
if (forOtherRuntime) {
  process.stdout.write(`laser-preview: built for ${runtime} ${target || ''} as npm's settings ask; not loaded in this node\n`);
  process.exit(0);
}
const failure = loadFailure();
if (failure) {
  process.stderr.write(`${failure}\n`);
  process.exit(1);
}
