'use strict';
// Renders the demo job to out/demo.png and prints the result object.
const fs = require('fs');
const path = require('path');
const { toImageSync } = require('..');

const root = path.join(__dirname, '..');
const input = path.join(root, 'examples', 'demo.gcode');
const output = path.join(root, 'out', 'demo.png');
fs.mkdirSync(path.dirname(output), { recursive: true });

const result = toImageSync({ input, output, density: 10 });
console.log(result);
if (typeof result !== 'object' || !result.success) process.exitCode = 1;
