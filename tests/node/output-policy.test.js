'use strict';
// Where the picture goes: a regular file at the path (or at the end of its
// links) is replaced whole, a new path is created with the mode the umask
// gives, devices and FIFOs are written as they stand, folders and sockets are
// refused and left alone; concurrent calls never touch the process's umask;
// a file that cannot be replaced but can be written is written in place; the
// tool refuses an output that is the job under another name.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { ROOT, tempDir, writeJob, header, readPng, runChild } = require('./helpers/common');

const dir = tempDir('output-policy');
const JOB = writeJob(dir, 'job.gcode', [
  header({ renderSize: { x: 0, y: 0, w: 20, h: 20 }, powerFactor: 1 }),
  'G90', 'G0 X2 Y2', 'G1 X15 Y2 S800 F3000', 'G1 X15 Y15',
]);
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
const q = JSON.stringify;

function mode(file) {
  return fs.statSync(file).mode & 0o7777;
}

// The picture every call here draws, from a plain save.
const reference = path.join(dir, 'reference.png');
runChild(`call({ input: ${q(JOB)}, output: ${q(reference)} });`);

test('concurrent calls on a pool of 16 never change the umask', () => {
  // The umask is read from /proc, which does not change it, after each round
  // of 16 calls at once; every new picture has the mode the umask gives.
  const script = `
    const fs = require('fs');
    const { toImage } = require(${q(ROOT)});
    const umaskNow = () => parseInt(/^Umask:\\s*([0-7]+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1], 8);
    (async () => {
      process.umask(0o027);
      const outcome = { rounds: 0, bad: null };
      for (let round = 0; round < 300 && !outcome.bad; round++) {
        const outputs = Array.from({ length: 16 }, (_, k) => ${q(dir)} + '/umask-' + k + '.png');
        for (const o of outputs) fs.rmSync(o, { force: true });
        const results = await Promise.all(outputs.map((output) => toImage({ input: ${q(JOB)}, output })));
        const umask = umaskNow();
        const modes = outputs.map((o) => fs.statSync(o).mode & 0o7777);
        if (umask !== 0o027 || modes.some((m) => m !== 0o640) || results.some((r) => !r.success)) {
          outcome.bad = { round, umask: umask.toString(8), modes: modes.map((m) => m.toString(8)) };
        }
        outcome.rounds = round + 1;
      }
      fs.writeSync(3, JSON.stringify(outcome));
    })();
  `;
  const r = spawnSync(process.execPath, ['-e', script], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    env: { ...process.env, UV_THREADPOOL_SIZE: '16' },
    timeout: 60000,
  });
  assert.equal(r.signal, null, `the child was ended by ${r.signal}`);
  assert.equal(r.status, 0, r.stderr.toString());
  const outcome = JSON.parse(r.output[3].toString());
  assert.equal(outcome.bad, null, JSON.stringify(outcome));
  assert.equal(outcome.rounds, 300);
});

test('what stands at the output path decides what is written', async () => {
  const at = (name) => path.join(dir, name);
  fs.writeFileSync(at('plain.png'), 'earlier');
  fs.chmodSync(at('plain.png'), 0o640);
  fs.writeFileSync(at('real.png'), 'earlier');
  fs.chmodSync(at('real.png'), 0o600);
  fs.symlinkSync('real.png', at('link.png'));
  fs.symlinkSync('link.png', at('link-to-link.png'));
  fs.symlinkSync('made.png', at('dangling.png'));
  fs.writeFileSync(at('setid.png'), 'earlier');
  fs.chmodSync(at('setid.png'), 0o6755);
  fs.mkdirSync(at('folder'));
  fs.symlinkSync('folder', at('link-to-folder'));
  fs.symlinkSync('loop-b', at('loop-a'));
  fs.symlinkSync('loop-a', at('loop-b'));
  assert.equal(spawnSync('mkfifo', [at('fifo')]).status, 0);
  const server = net.createServer();
  await new Promise((resolve) => server.listen(at('socket'), resolve));
  server.unref();
  // The FIFO's reader, running while the child writes.
  const reader = spawn('sh', ['-c', 'exec cat "$0" > "$1"', at('fifo'), at('from-fifo')]);
  const readerDone = new Promise((resolve) => reader.on('exit', resolve));

  // Standard output is a pipe (a FIFO) here, as in a shell pipeline.
  const cases = ['plain.png', 'link-to-link.png', 'dangling.png', 'new.png', 'setid.png',
    '/dev/null', 'fifo', '/dev/stdout', 'folder', 'link-to-folder', 'socket', 'loop-a'];
  const r = runChild(`
    process.umask(0o022);
    for (const name of ${q(cases)}) {
      process.stderr.write('<<' + name + '>>\\n');
      const output = name.startsWith('/') ? name : ${q(dir)} + '/' + name;
      report({ name, value: toImageSync({ input: ${q(JOB)}, output }) });
    }
  `, { wrap: ['bash', '-c', 'set -o pipefail; "$@" | cat', 'through-a-pipe'] });
  // The child has ended. Had it never opened the FIFO, the reader would
  // wait in its open for good: a writer that comes and goes with nothing
  // lets it end either way (a reader already gone makes the open fail).
  try {
    fs.closeSync(fs.openSync(at('fifo'), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
  } catch (e) {
    if (e.code !== 'ENXIO') throw e;
  }
  try {
    await readerDone;
  } finally {
    if (reader.exitCode === null && reader.signalCode === null) reader.kill('SIGKILL');
  }
  assert.equal(r.signal, null, r.stderr);
  const got = Object.fromEntries(r.reports.map((x) => [x.name, x.value]));
  const parts = r.stderr.split(/^<<(.*)>>\n/m);
  const stderrOf = {};
  for (let i = 1; i < parts.length; i += 2) stderrOf[parts[i]] = parts[i + 1];
  const want = fs.readFileSync(reference);

  for (const name of ['plain.png', 'link-to-link.png', 'dangling.png', 'new.png', 'setid.png',
    '/dev/null', 'fifo', '/dev/stdout']) {
    assert.equal(got[name].success, true, `${name}: ${JSON.stringify(got[name])} ${stderrOf[name]}`);
    assert.equal(stderrOf[name], '', name);
  }
  // Regular files, reached directly or through links, hold the picture; the
  // links stay links; modes are kept, less the set-id bits; a new file has
  // the mode the umask gives.
  assert.deepEqual(fs.readFileSync(at('plain.png')), want);
  assert.equal(mode(at('plain.png')), 0o640);
  assert.deepEqual(fs.readFileSync(at('real.png')), want);
  assert.equal(mode(at('real.png')), 0o600);
  assert.ok(fs.lstatSync(at('link.png')).isSymbolicLink());
  assert.ok(fs.lstatSync(at('link-to-link.png')).isSymbolicLink());
  assert.ok(fs.lstatSync(at('dangling.png')).isSymbolicLink(), 'the dangling link is kept');
  assert.deepEqual(fs.readFileSync(at('made.png')), want, 'and its target made');
  assert.equal(mode(at('made.png')), 0o644);
  assert.equal(mode(at('new.png')), 0o644);
  assert.equal(mode(at('setid.png')), 0o755);
  // Devices and FIFOs are written into, never replaced.
  assert.ok(fs.statSync('/dev/null').isCharacterDevice());
  assert.ok(fs.lstatSync(at('fifo')).isFIFO());
  assert.deepEqual(fs.readFileSync(at('from-fifo')), want);
  const stdout = Buffer.from(r.stdout, 'latin1');
  const line = Buffer.from(`input file : ${JOB}\n`);
  const start = stdout.indexOf(PNG_SIGNATURE);
  assert.ok(start > 0, 'the picture is on standard output');
  assert.deepEqual(stdout.subarray(start - line.length, start + want.length), Buffer.concat([line, want]),
    'right after the input line of its call');
  // Folders and sockets are refused and left alone; so is a loop of links.
  const refused = {
    folder: 'the path names a folder, not a file',
    'link-to-folder': 'the path names a folder, not a file',
    socket: 'the path names a socket, not a file',
    'loop-a': 'failed to open file for writing',
  };
  for (const [name, text] of Object.entries(refused)) {
    assert.deepEqual(got[name], { success: false, message: 'Failed to save image' }, name);
    assert.equal(stderrOf[name], `Error: saveImage("${at(name)}")${text}\n`, name);
  }
  assert.deepEqual(fs.readdirSync(at('folder')), []);
  assert.ok(fs.lstatSync(at('socket')).isSocket());
  server.close();
  assert.deepEqual(fs.readdirSync(dir).filter((n) => n.startsWith('.laser-preview-')), []);
});

test('a file that cannot be replaced but can be written is written in place', (t) => {
  // As an ordinary user: a file of ours in a folder we cannot write, and a
  // file others may write in a sticky folder of someone else's. Both are
  // written in place, each with a warning; a file we may not write is kept.
  const locked = path.join(dir, 'locked');
  const sticky = path.join(dir, 'sticky');
  fs.mkdirSync(locked);
  fs.mkdirSync(sticky);
  const ours = path.join(locked, 'ours.png');
  const shared = path.join(sticky, 'shared.png');
  const theirs = path.join(locked, 'theirs.png');
  for (const f of [ours, shared, theirs]) fs.writeFileSync(f, 'earlier picture, longer than nothing'.repeat(100));
  fs.chmodSync(shared, 0o666);
  const inode = { ours: fs.statSync(ours).ino, shared: fs.statSync(shared).ino };
  let as = {};
  if (isRoot) {
    const nobody = 65534;
    fs.chmodSync(dir, 0o755);
    fs.chmodSync(locked, 0o755);
    fs.chmodSync(sticky, 0o1777);
    fs.chownSync(ours, nobody, nobody);
    as = { uid: nobody, gid: nobody };
  } else {
    fs.chmodSync(theirs, 0o444);
    fs.chmodSync(locked, 0o555);
    t.diagnostic('not root: the sticky folder is one of our own, so its file is replaced');
  }
  const script = `
    const { toImageSync } = require(${q(ROOT)});
    const out = [];
    for (const output of ${q([ours, shared, theirs])}) {
      process.stderr.write('<<' + output + '>>\\n');
      out.push(toImageSync({ input: ${q(JOB)}, output }));
    }
    require('fs').writeSync(3, JSON.stringify(out));
  `;
  const r = spawnSync(process.execPath, ['-e', script], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'], timeout: 60000, cwd: '/', ...as,
  });
  fs.chmodSync(locked, 0o755);
  // EACCES: that user cannot reach this node (one in a private folder, as
  // the other Node lines' nodes are in root's cache).
  if (r.error && (r.error.code === 'EPERM' || r.error.code === 'EACCES')) {
    t.skip(`cannot run a child as another user (${r.error.code})`);
    return;
  }
  assert.equal(r.status, 0, r.stderr.toString());
  const [a, b, c] = JSON.parse(r.output[3].toString());
  const stderr = r.stderr.toString();
  const want = fs.readFileSync(reference);
  assert.equal(a.success, true, stderr);
  assert.deepEqual(fs.readFileSync(ours), want);
  assert.equal(fs.statSync(ours).ino, inode.ours, 'the same file, written in place');
  assert.ok(stderr.includes(`<<${ours}>>\nWarning: saveImage("${ours}") written in place: ` +
    'its folder takes no new file, so a failed write leaves it incomplete\n'), stderr);
  assert.equal(b.success, true, stderr);
  assert.deepEqual(fs.readFileSync(shared), want);
  if (isRoot) {
    assert.equal(fs.statSync(shared).ino, inode.shared);
    assert.ok(stderr.includes(`Warning: saveImage("${shared}") written in place: ` +
      'its folder lets no other file take its name'), stderr);
  }
  assert.deepEqual(c, { success: false, message: 'Failed to save image' });
  assert.ok(stderr.endsWith(`<<${theirs}>>\nError: saveImage("${theirs}")failed to open file for writing\n`), stderr);
  assert.ok(fs.readFileSync(theirs, 'utf8').startsWith('earlier picture'));
  assert.deepEqual(fs.readdirSync(locked).sort(), ['ours.png', 'theirs.png']);
  assert.deepEqual(fs.readdirSync(sticky), ['shared.png']);
});

test('the tool refuses an output that is the job under another name', () => {
  const job = path.join(dir, 'tool-job.gcode');
  fs.copyFileSync(JOB, job);
  fs.symlinkSync('tool-job.gcode', path.join(dir, 'tool-link.png'));
  fs.linkSync(job, path.join(dir, 'tool-hard.png'));
  const before = fs.readFileSync(job);
  for (const output of ['tool-link.png', 'tool-hard.png', './tool-job.gcode']) {
    const r = spawnSync(process.execPath, [path.join(ROOT, 'bin', 'laser-preview.js'), job, '-o', output],
      { cwd: dir, encoding: 'utf8', timeout: 60000 });
    assert.equal(r.status, 2, `${output}: ${r.stderr}`);
    assert.match(r.stderr, /the picture would replace the job file/, output);
    assert.deepEqual(fs.readFileSync(job), before, output);
  }
  // Another file, even through a link, is no problem.
  fs.symlinkSync('tool-other.png', path.join(dir, 'tool-other-link.png'));
  const r = spawnSync(process.execPath, [path.join(ROOT, 'bin', 'laser-preview.js'), job, '-o', 'tool-other-link.png', '--quiet'],
    { cwd: dir, encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(readPng(path.join(dir, 'tool-other.png')).width, readPng(reference).width);
});
