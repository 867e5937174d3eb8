#!/usr/bin/env node
// `npm test`: works right after a clone. Installs the devDependencies if they
// are missing, builds the addon and the tests if needed, then runs the native
// tests, the JS tests and the type test.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';

function run(label, cmd, args, options = {}) {
  console.log(`\n> ${label}`);
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', ...options });
  if (r.error) {
    console.error(`vantri: could not run ${cmd}: ${r.error.message}`);
    process.exit(1);
  }
  if (r.status !== 0) process.exit(r.status === null ? 1 : r.status);
}

if (!fs.existsSync(path.join(root, 'node_modules', 'typescript', 'package.json'))) {
  // --ignore-scripts: the build below is ours to run, once.
  run('install devDependencies', npm, ['install', '--no-audit', '--no-fund', '--ignore-scripts']);
}
run('build', process.execPath, [path.join(__dirname, 'build.js'), '--tests']);
run('native tests', 'ctest', ['--test-dir', 'build', '--output-on-failure']);
const jsTests = fs.readdirSync(path.join(root, 'test')).filter((f) => f.endsWith('.test.js')).map((f) => path.join('test', f));
run('JS tests', process.execPath, ['--test', ...jsTests]);
run('type test', process.execPath, [path.join(root, 'node_modules', 'typescript', 'bin', 'tsc'), '-p', 'test/types']);
