'use strict';

// The native add-on does all the work; this file only loads it: a build of
// this checkout or install (build/Release) when there is one, else the
// prebuilt binary for this platform and Node ABI (prebuilds/).
const loadAddon = require('node-gyp-build');

let addon;
try {
  addon = loadAddon(__dirname);
} catch (err) {
  if (err && /No native build was found/.test(err.message)) {
    err.message = 'laser-preview: no build of the native add-on for this Node.js ' +
      `(${process.version}, ABI ${process.versions.modules}); "npm rebuild laser-preview" builds it ` +
      `from source (in a checkout: "npm run setup" in ${__dirname})\n` + err.message;
  }
  throw err;
}

// Assigned one by one, so that ES modules can import the two calls by name.
exports.toImageSync = addon.toImageSync;
exports.toImage = addon.toImage;
// The add-on's constants (the default pixel limit, the header markers), not
// enumerable as on the add-on itself: a property of the module, not a named
// export of its ES module face.
Object.defineProperty(exports, 'constants', { enumerable: false, value: addon.constants });
