'use strict';
// A save onto a full disk: a small tmpfs is mounted and filled, so the PNG
// write fails part way with "no space left". The call fails, the earlier
// file at the output path is kept byte for byte and no temporary file is
// left behind; once there is room the same call replaces the file.
// Mounting needs root; elsewhere the test is skipped (the writer's failure
// paths are also covered under a file size limit by the PNG tests).

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, writeJob, header, readPng, runChild } = require('./helpers/common');

const dir = tempDir('safe-write');

function mountSmallTmpfs(where, size) {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return 'not running as root';
  const r = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${size}`, 'tmpfs', where], { encoding: 'utf8', timeout: 60000 });
  if (r.error) return `mount could not run: ${r.error.message}`;
  if (r.status !== 0) return `mount refused: ${r.stderr.trim()}`;
  return null;
}

// A job whose picture packs to tens of kilobytes: a field of dots of random power.
function noisyJob() {
  let seed = 987654321;
  const rand = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 4294967296;
  const lines = [header({ renderSize: { x: 0, y: 0, w: 40, h: 40 }, powerFactor: 1 }), 'G90'];
  for (let y = 0; y < 40; y += 0.5) {
    for (let x = 0; x < 40; x += 0.5) lines.push(`G25 X${x} Y${y} S${Math.floor(rand() * 1000) + 1}`);
  }
  return writeJob(dir, 'noisy.gcode', lines);
}

test('a full disk keeps the earlier file and leaves no temporary file', (t) => {
  const disk = path.join(dir, 'disk');
  fs.mkdirSync(disk);
  const why = mountSmallTmpfs(disk, '256k');
  if (why) {
    t.skip(`needs a small tmpfs: ${why}`);
    return;
  }
  try {
    const input = noisyJob();
    const target = path.join(disk, 'preview.png');
    const earlier = Buffer.from('the earlier picture, kept whole\n');
    fs.writeFileSync(target, earlier);

    // How large the picture is, from a save elsewhere.
    const call = (output) => runChild(
      `call({ input: ${JSON.stringify(input)}, output: ${JSON.stringify(output)}, clipImage: false, density: 4 });`);
    const control = path.join(dir, 'control.png');
    assert.equal(call(control).reports[0].value.success, true);
    const size = fs.statSync(control).size;
    assert.ok(size > 8192, `the picture packs to ${size} bytes`);

    // Fill the disk but for a quarter of the picture.
    const free = () => { const s = fs.statfsSync(disk); return s.bavail * s.bsize; };
    const filler = path.join(disk, 'filler');
    fs.writeFileSync(filler, Buffer.alloc(Math.max(0, free() - Math.floor(size / 4))));
    assert.ok(free() < size, `free ${free()} of ${size}`);

    const r = call(target);
    assert.equal(r.signal, null, r.stderr);
    assert.deepEqual(r.reports[0].value, { success: false, message: 'Failed to save image' });
    const lines = r.stderr.split('\n');
    assert.equal(lines.length, 2, r.stderr);
    assert.ok(lines[0].startsWith(`Error: saveImage("${target}")`), r.stderr);
    assert.ok(lines[0].length > `Error: saveImage("${target}")`.length, 'an error text follows');
    assert.deepEqual(fs.readFileSync(target), earlier);
    assert.deepEqual(fs.readdirSync(disk).sort(), ['filler', 'preview.png']);

    // With room again the same call replaces the earlier file.
    fs.rmSync(filler);
    const again = call(target);
    assert.equal(again.reports[0].value.success, true, again.stderr);
    assert.deepEqual(fs.readFileSync(target), fs.readFileSync(control));
    assert.equal(readPng(target).width, 200);
    assert.deepEqual(fs.readdirSync(disk), ['preview.png']);
  } finally {
    spawnSync('umount', [disk], { timeout: 60000 });
  }
});
