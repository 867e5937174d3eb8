#!/usr/bin/env node
// Runs valgrind's memcheck over test/stress/representative.js against a plain
// (uninstrumented) build: any invalid read or write, use of freed memory or
// definite leak fails the run. node is some fifty times slower under
// valgrind, hence the small workload.
//   node scripts/valgrind.js [iterations, default 2000]
// Suppressions, for node's own internals only, go in test/sanitize/valgrind.supp.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, process.env.VANTRI_BUILD_DIR || 'build');
const iterations = process.argv[2] || '2000';
const suppressions = path.join(root, 'test', 'sanitize', 'valgrind.supp');
const ERROR_EXIT = 86; // tells memcheck's verdict apart from the script's own failures

function fail(message) {
  console.error(`valgrind: ${message}`);
  process.exit(1);
}

const cache = path.join(buildDir, 'CMakeCache.txt');
if (fs.existsSync(cache) && /VANTRI_SANITIZE:BOOL=ON/.test(fs.readFileSync(cache, 'utf8'))) {
  fail(`${path.relative(root, buildDir)} is a sanitizer build; valgrind needs a plain one`);
}
let r = spawnSync(process.execPath, [path.join('scripts', 'build.js'), '--tests'], { cwd: root, stdio: 'inherit' });
if (r.status !== 0) fail('build failed');

const args = [
  '--tool=memcheck', `--error-exitcode=${ERROR_EXIT}`, '--leak-check=full', '--show-leak-kinds=definite',
  '--errors-for-leak-kinds=definite', '--num-callers=40',
  ...(fs.existsSync(suppressions) ? [`--suppressions=${suppressions}`] : []),
  process.execPath, path.join('test', 'stress', 'representative.js'), iterations,
];
const started = Date.now();
r = spawnSync('valgrind', args, { cwd: root, stdio: 'inherit' });
if (r.error) fail(`cannot run valgrind: ${r.error.message} (Debian: valgrind)`);
const seconds = ((Date.now() - started) / 1000).toFixed(1);
if (r.status === ERROR_EXIT) fail(`memcheck found errors (see above) after ${seconds}s`);
if (r.status !== 0) fail(`the workload failed under valgrind (exit status ${r.status}) after ${seconds}s`);
console.log(`valgrind: clean, ${iterations} iterations in ${seconds}s`);
