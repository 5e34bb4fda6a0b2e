'use strict';
// One call of the add-on in a process of its own, for bench/run.js: the
// options come as JSON in argv[2]; the result, the time of the call and the
// process's peak resident memory go to standard output as one JSON line after
// a marker, since the add-on prints lines of its own there.
//
//   node bench/addon-child.js '{"input":"...","output":"..."}'
//   node bench/addon-child.js load      only loads the add-on

const path = require('path');

const mode = process.argv[2];
const { toImageSync } = require(path.join(__dirname, '..'));
let result = null;
let callMs = 0;
if (mode !== 'load') {
  const options = JSON.parse(mode);
  const t0 = process.hrtime.bigint();
  result = toImageSync(options);
  callMs = Number(process.hrtime.bigint() - t0) / 1e6;
}
const maxRssBytes = process.resourceUsage().maxRSS * 1024;
process.stdout.write('\n@@bench ' + JSON.stringify({ result, callMs, maxRssBytes }) + '\n');
