#!/usr/bin/env node
// Stress runs that need a whole process each: worker threads loading the
// module at once (test/stress/workers.js) and garbage collection of millions
// of objects (test/stress/gc.js). Both check that resident memory stays level.
// Builds the addon and the test-only addon first (VANTRI_BUILD_DIR is honoured,
// as by every test).
//   node scripts/stress.js               both
//   node scripts/stress.js workers       only the named ones (workers, gc)
'use strict';

const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const all = { workers: 'test/stress/workers.js', gc: 'test/stress/gc.js' };
const chosen = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(all);

function run(args) {
  const started = Date.now();
  const r = spawnSync(process.execPath, args, { cwd: root, stdio: 'inherit' });
  if (r.error) throw r.error;
  return { status: r.status === null ? 128 : r.status, seconds: ((Date.now() - started) / 1000).toFixed(1) };
}

for (const name of chosen) {
  if (!all[name]) {
    console.error(`stress: unknown run ${name} (runs: ${Object.keys(all).join(', ')})`);
    process.exit(2);
  }
}
if (run([path.join('scripts', 'build.js'), '--tests']).status !== 0) process.exit(1);
let failed = false;
for (const name of chosen) {
  const { status, seconds } = run(['--expose-gc', all[name]]);
  console.log(`stress: ${name} ${status === 0 ? 'ok' : `FAILED (exit status ${status})`} in ${seconds}s`);
  failed ||= status !== 0;
}
process.exit(failed ? 1 : 0);
