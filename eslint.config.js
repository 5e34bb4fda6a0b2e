// Lint rules for the package's JavaScript: the entry point, the command-line
// tool, the scripts, the bench driver and the Node tests (all CommonJS on
// Node 20 or later). `npm run lint` runs it.
'use strict';

const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  {
    ignores: ['build/', 'build-*/', 'node_modules/', 'out/', 'bench/jobs/', 'bench/results/'],
  },
  js.configs.recommended,
  {
    files: ['**/*.js'],
    languageOptions: {
      ecmaVersion: 2023,
      sourceType: 'commonjs',
      globals: { ...globals.node },
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      strict: ['error', 'global'],
      eqeqeq: ['error', 'always', { null: 'ignore' }],
      'no-var': 'error',
      'prefer-const': 'error',
    },
  },
];
