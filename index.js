'use strict';

// The native add-on does all the work; this file only loads it.
const path = require('path');

let addon;
try {
  addon = require(path.join(__dirname, 'build', 'Release', 'addon.node'));
} catch (err) {
  if (err && err.code === 'MODULE_NOT_FOUND') {
    err.message = 'laser-preview: the native add-on is not built yet; run "npm run setup" in ' +
      __dirname + '\n' + err.message;
  }
  throw err;
}

module.exports = { toImageSync: addon.toImageSync, toImage: addon.toImage };
