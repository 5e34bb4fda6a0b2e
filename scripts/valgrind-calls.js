'use strict';
// Calls made under valgrind by scripts/valgrind.sh: each path of a call once
// or a few times, so that a leaked or misused block of the add-on shows in the
// leak check. Prints nothing but the add-on's own lines.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { Worker } = require('worker_threads');
const { toImageSync, toImage } = require('..');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'laser-preview-valgrind-'));
const head = '# {"renderSize":{"x":0,"y":0,"w":40,"h":30},"powerFactor":1}';
const write = (name, text) => {
  const file = path.join(dir, name);
  fs.writeFileSync(file, text);
  return file;
};
const typical = write('typical.gcode', [head, 'G90', 'G0 X10 Y10', 'G1 X20 Y10 S500 F3000',
  'G1 X20 Y20', 'G25 X30 Y25 S800', '#breakPointStart', 'G1 X5 Y5', '#breakPointEnd',
  'G91', 'G1 X3 Y-2 S900', ''].join('\n'));
const out = path.join(dir, 'out.png');
// A raster job over 1 MiB: drawn and timed on a second thread.
const rows = [head, '# BITMAP', 'G90'];
for (let y = 0; y < 300; ++y) {
  rows.push(`G0 X0 Y${(y / 10).toFixed(1)}`);
  for (let x = 1; x <= 260; ++x) rows.push(`G1 X${(x / 10).toFixed(1)} S${(x * 37 + y * 11) % 1000} F6000`);
}
const big = write('big.gcode', rows.join('\n') + '\n');

const calls = [
  { input: typical, output: out },
  { input: typical, output: out, verbose: true, drawPointMode: 0, strokeWidth: 0.3 },
  { input: typical, output: out, drawPointMode: 1, clipMargin: 4, sharpThreshold: 0.4 },
  { input: typical, output: out, clipImage: false, isMaterialMode: true },
  { input: typical, output: out, fastDetectBounds: true },
  { input: typical, output: out, strokeWidth: 1e6 },
  { input: typical, output: out, clipMargin: 1e12 },
  { input: typical, output: out, density: 1e9 },
  { input: typical, output: path.join(dir, 'no-such-folder', 'x.png') },
  { input: typical, output: dir },
  { input: path.join(dir, 'no-such.gcode'), output: out },
  { input: dir, output: out },
  { input: write('bad-header.gcode', '# {"renderSize": nope}\n# {"keys": 5}\n' + head + '\nG1 X1 S5\n'), output: out },
  { input: write('far.gcode', head + '\nG90\nG1 X5e28 Y5 S1000 F1000\nG1 X5 Y5\nG1 U0\n'), output: out },
  { input: write('empty.gcode', ''), output: out },
  { input: typical },
  {},
  { input: big, output: out },
];

async function main() {
  for (const c of calls) toImageSync(c);
  if (typeof toImage === 'function') {
    await Promise.all([toImage(calls[0]), toImage(calls[1], () => {}), toImage(calls[10]),
      toImage({ input: big, output: path.join(dir, 'big.png') }, () => {})]);
    // Aborted: before the call, while it is queued or running (the drawing
    // thread of the big job too), and after its end.
    const aborted = new AbortController();
    aborted.abort();
    const later = new AbortController();
    const pending = [toImage(calls[0], { signal: aborted.signal }),
      ...[1, 2, 3, 4, 5].map((i) => toImage({ input: big, output: path.join(dir, `aborted-${i}.png`) },
        { signal: later.signal, onProgress: () => {} }))];
    setTimeout(() => later.abort(), 50);
    await Promise.allSettled(pending);
    const done = new AbortController();
    await toImage(calls[0], { signal: done.signal });
    done.abort();
    // A Worker that loads the add-on and is terminated while its calls run.
    await new Promise((resolve) => {
      const w = new Worker(`const { toImage } = require(${JSON.stringify(path.resolve(__dirname, '..'))});
        toImage({ input: ${JSON.stringify(big)}, output: ${JSON.stringify(path.join(dir, 'w.png'))} }, () => {});
        toImage({ input: ${JSON.stringify(big)}, output: ${JSON.stringify(path.join(dir, 'w2.png'))} });
        require('worker_threads').parentPort.postMessage('started');`, { eval: true });
      w.once('message', () => setTimeout(() => w.terminate(), 50));
      w.once('exit', resolve);
    });
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
