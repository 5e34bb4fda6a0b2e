'use strict';
// node:test's test() with a time limit of its own on every test, shorter
// than the limit `node --test --test-timeout` puts on a whole file: a test
// that never ends fails under its own name, and the file goes on to its
// next test. LASER_PREVIEW_TEST_TIMEOUT (ms) lengthens it for slow runs
// such as the suite under valgrind.

const nodeTest = require('node:test');

const LIMIT_MS = Number(process.env.LASER_PREVIEW_TEST_TIMEOUT) || 90000;

function test(name, options, fn) {
  if (typeof options === 'function') [fn, options] = [options, {}];
  return nodeTest(name, { timeout: LIMIT_MS, ...options }, fn);
}

module.exports = Object.assign(test, nodeTest, { test, LIMIT_MS });
