'use strict';
// What `npm install` runs: nothing more when a prebuilt binary (or an earlier
// build) loads in this node, else a build from source: scripts/setup.sh
// --addon-only where bash runs it, node-gyp directly elsewhere (Windows).
// `npm install --build-from-source` skips the prebuilt binaries.

const { spawnSync } = require('child_process');
const path = require('path');

const ROOT = path.join(__dirname, '..');

function loads() {
  try {
    require('node-gyp-build')(ROOT);
    return true;
  } catch {
    return false;
  }
}

function run(command, args) {
  const r = spawnSync(command, args, { cwd: ROOT, stdio: 'inherit', shell: process.platform === 'win32' });
  if (r.error) throw r.error;
  return r.status === null ? 1 : r.status;
}

function buildFromSource() {
  if (process.platform !== 'win32') return run('bash', [path.join('scripts', 'setup.sh'), '--addon-only']);
  const gyp = process.env.npm_config_node_gyp;
  return gyp ? run(process.execPath, [gyp, 'rebuild']) : run('node-gyp', ['rebuild']);
}

if (process.env.npm_config_build_from_source !== 'true' && loads()) process.exit(0);
process.exit(buildFromSource());
