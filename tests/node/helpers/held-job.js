'use strict';
// A job that a call cannot finish until the test lets it: a FIFO whose
// writing end the test holds open. However fast the machine, a call on it is
// still running until release(); and once feed() of more than a pipe holds
// has returned, the call has read all but a pipe's worth of it. Usable in
// the test process and in the children and Workers it starts (require this
// file by its path).

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// More than any pipe holds unless a program enlarges it: 16 pages, 1 MiB
// with 64 KiB pages.
const MORE_THAN_A_PIPE = 2 << 20;

function holdJob(file, text = '') {
  execFileSync('mkfifo', [file]);
  // Read and write: the open waits for no reader, and the FIFO has no end
  // while this end is open.
  let fd = fs.openSync(file, 'r+');
  const feed = (more) => {
    const bytes = Buffer.from(more, 'latin1');
    for (let at = 0; at < bytes.length;) at += fs.writeSync(fd, bytes, at);
  };
  if (text) feed(text);
  return {
    file,
    feed,
    // Resolves once `times` opens besides this one hold the FIFO: a call
    // has opened the job.
    whenOpened: (times = 1) => whenOpen(file, times + 1),
    // Writes the rest of the job and closes the FIFO: the call meets the
    // job's end. Safe to call again (for a `finally`).
    release(rest = '') {
      if (fd === null) return;
      try {
        if (rest) feed(rest);
      } finally {
        fs.closeSync(fd);
        fd = null;
      }
    },
  };
}

// How many times this process has `file` open, as its fd table says.
function timesOpen(file) {
  const want = fs.realpathSync(file);
  let n = 0;
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    try {
      if (fs.readlinkSync(path.join('/proc/self/fd', fd)) === want) n++;
    } catch {
      // an fd closed while the table was read
    }
  }
  return n;
}

// Resolves once this process (any of its threads: a call on the thread
// pool, a Worker) has `file` open at least `times` times. It looks again
// every millisecond and gives up only with the test's own time limit.
async function whenOpen(file, times = 1) {
  while (timesOpen(file) < times) await new Promise((resolve) => setTimeout(resolve, 1));
}

// Motion lines that cost little to draw, `bytes` of them at least.
function cheapLines(bytes) {
  const lines = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const line = `G1 X${(i % 90) + 5} Y${(i % 40) + 5}\n`;
    lines.push(line);
    size += line.length;
  }
  return lines.join('');
}

module.exports = { holdJob, timesOpen, whenOpen, cheapLines, MORE_THAN_A_PIPE };
