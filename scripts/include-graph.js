#!/usr/bin/env node
// The include graph of src/: each header and its source are one subsystem,
// and an include of another subsystem's header is an arrow to it. Prints the
// subsystems floor by floor (each stands above everything it includes) and
// every circle of includes, and exits with 1 when there is one: no include
// may run back up.
//
//   node scripts/include-graph.js [--quiet] [SRC_DIR]
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const args = process.argv.slice(2);
const quiet = args.includes('--quiet');
const srcDir = args.find((a) => !a.startsWith('--')) || path.join(__dirname, '..', 'src');

const subsystemOf = (file) => file.replace(/\.(h|cc)$/, '');
const files = fs.readdirSync(srcDir).filter((f) => /\.(h|cc)$/.test(f));
const names = new Set(files.map(subsystemOf));

// Arrows: subsystem -> the subsystems whose headers it includes.
const arrows = new Map([...names].map((n) => [n, new Set()]));
for (const file of files) {
  const from = subsystemOf(file);
  const text = fs.readFileSync(path.join(srcDir, file), 'utf8');
  for (const m of text.matchAll(/^\s*#\s*include\s+"([^"]+)"/gm)) {
    const to = subsystemOf(path.basename(m[1]));
    if (to !== from && names.has(to)) arrows.get(from).add(to);
  }
}

// Circles: the strongly connected components of more than one subsystem.
function circlesOf(graph) {
  let index = 0;
  const order = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const found = [];
  const visit = (v) => {
    order.set(v, index);
    low.set(v, index);
    index += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v)) {
      if (!order.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), order.get(w)));
      }
    }
    if (low.get(v) === order.get(v)) {
      const part = [];
      let w;
      do {
        w = stack.pop();
        onStack.delete(w);
        part.push(w);
      } while (w !== v);
      if (part.length > 1) found.push(part.sort());
    }
  };
  for (const v of [...graph.keys()].sort()) if (!order.has(v)) visit(v);
  return found;
}

const circles = circlesOf(arrows);
const circled = new Set(circles.flat());

// Floors, by the longest way down; the members of a circle have none.
const floors = new Map();
const floorOf = (v) => {
  if (floors.has(v)) return floors.get(v);
  floors.set(v, 0);  // a guard against circles, which are reported apart
  let f = 1;
  for (const w of arrows.get(v)) if (!circled.has(w)) f = Math.max(f, floorOf(w) + 1);
  floors.set(v, f);
  return f;
};
for (const v of names) if (!circled.has(v)) floorOf(v);

if (!quiet) {
  const byFloor = new Map();
  for (const [v, f] of floors) if (!circled.has(v)) byFloor.set(f, [...(byFloor.get(f) || []), v]);
  for (const f of [...byFloor.keys()].sort((a, b) => b - a)) {
    console.log(`floor ${String(f).padStart(2)}  ${byFloor.get(f).sort().join(' ')}`);
  }
  const arrowCount = [...arrows.values()].reduce((n, s) => n + s.size, 0);
  console.log(`${names.size} subsystems, ${arrowCount} arrows, ${circles.length} circles`);
}
for (const part of circles) console.error(`include-graph: a circle of includes: ${part.join(', ')}`);
process.exitCode = circles.length > 0 ? 1 : 0;
