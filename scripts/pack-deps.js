'use strict';
// What npm runs before packing (prepack) and after (postpack, --clean).
//
// Before: puts LodePNG's two source files (the lodepng package's tarball, from
// the cache) into deps/lodepng/, where a build from a packed tarball finds
// them, and makes the prebuilt binaries with scripts/node-lines.sh prebuild,
// one per Node line it names. That step reuses binaries already built from the
// same sources and headers, so it only compiles what changed; if it cannot
// make one (no compiler, no registry), the pack fails: a tarball without its
// binaries is never made. A dry run (`npm pack --dry-run`) writes no tarball
// and builds nothing.
//
//   node scripts/pack-deps.js [ROOT]    fill ROOT/deps/lodepng (ROOT: the package,
//                                       which also gets its prebuilt binaries)
//   node scripts/pack-deps.js --clean   remove deps/ again

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { fetchedLodepng, LODEPNG_FILES } = require('./native-deps');

const PACKAGE = path.join(__dirname, '..');

function fail(message) {
  process.stderr.write(`pack-deps: ${message}\n`);
  process.exit(1);
}

if (process.argv[2] === '--clean') {
  fs.rmSync(path.join(PACKAGE, 'deps'), { recursive: true, force: true });
  process.exit(0);
}

const root = path.resolve(process.argv[2] || PACKAGE);
const from = fetchedLodepng();
const to = path.join(root, 'deps', 'lodepng');
fs.mkdirSync(to, { recursive: true });
for (const file of LODEPNG_FILES) fs.copyFileSync(path.join(from, file), path.join(to, file));

if (root === PACKAGE && process.env.npm_config_dry_run !== 'true') {
  const r = spawnSync('bash', [path.join(PACKAGE, 'scripts', 'node-lines.sh'), 'prebuild'],
    { cwd: PACKAGE, stdio: ['ignore', process.stderr, process.stderr] });
  if (r.status !== 0) {
    fs.rmSync(path.join(PACKAGE, 'deps'), { recursive: true, force: true });
    fail('the prebuilt binaries could not be made, so nothing was packed. They need a C++ compiler, ' +
      'the nlohmann/json headers and the npm registry (for each Node line\'s headers): ' +
      'run "npm run prebuild" to see what fails, then "npm pack" again');
  }
}
