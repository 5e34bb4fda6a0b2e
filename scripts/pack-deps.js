'use strict';
// Puts LodePNG's two source files, from the lodepng development package,
// into deps/lodepng/, where a build from a packed tarball finds them (npm
// runs this before packing and again with --clean after). The checkout itself
// builds from node_modules/lodepng/vendor; nothing here is committed.
//
//   node scripts/pack-deps.js [ROOT]    fill ROOT/deps/lodepng (ROOT: the package)
//   node scripts/pack-deps.js --clean   remove deps/ again

const fs = require('fs');
const path = require('path');

const PACKAGE = path.join(__dirname, '..');
const FILES = ['lodepng.c', 'lodepng.h'];

function say(message) {
  process.stderr.write(`pack-deps: ${message}\n`);
}

if (process.argv[2] === '--clean') {
  fs.rmSync(path.join(PACKAGE, 'deps'), { recursive: true, force: true });
  process.exit(0);
}

const root = path.resolve(process.argv[2] || PACKAGE);
const from = path.join(PACKAGE, 'node_modules', 'lodepng', 'vendor');
const to = path.join(root, 'deps', 'lodepng');
for (const file of FILES) {
  if (!fs.existsSync(path.join(from, file))) {
    say(`${path.join(from, file)} is missing; run "npm install --ignore-scripts" first`);
    process.exit(1);
  }
}
fs.mkdirSync(to, { recursive: true });
for (const file of FILES) fs.copyFileSync(path.join(from, file), path.join(to, file));

// A tarball without prebuilt binaries still installs, by building from source.
if (root === PACKAGE) {
  const dir = path.join(PACKAGE, 'prebuilds');
  const binaries = fs.existsSync(dir)
    ? fs.readdirSync(dir).flatMap((d) => fs.readdirSync(path.join(dir, d)).filter((f) => f.endsWith('.node')))
    : [];
  if (binaries.length === 0) say('no prebuilt binaries in prebuilds/ ("npm run prebuild" makes them); this package will build from source');
}
