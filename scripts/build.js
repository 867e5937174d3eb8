#!/usr/bin/env node
// Configures (once) and builds the addon with CMake against the headers of
// the Node.js that runs this script; nothing is downloaded.
//   node scripts/build.js            the addon only (what `npm install` runs)
//   node scripts/build.js --tests    also the native tests and the test-only addon
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, process.env.VANTRI_BUILD_DIR || 'build');
const withTests = process.argv.includes('--tests');
const nodeInclude = path.resolve(process.execPath, '..', '..', 'include', 'node');

function run(cmd, args) {
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit' });
  if (r.error && r.error.code === 'ENOENT') {
    console.error(`vantri: '${cmd}' was not found. Building needs CMake (>= 3.20) and a C++20 compiler; ` +
      'on Debian: apt-get install cmake g++');
    process.exit(1);
  }
  if (r.status !== 0) process.exit(r.status === null ? 1 : r.status);
}

if (!fs.existsSync(path.join(nodeInclude, 'node_api.h'))) {
  console.error(`vantri: Node.js headers not found in ${nodeInclude}; install Node.js with its headers ` +
    '(Debian: nodejs and libnode-dev).');
  process.exit(1);
}

const cache = path.join(buildDir, 'CMakeCache.txt');
const configured = fs.existsSync(cache) ? fs.readFileSync(cache, 'utf8') : null;
if (configured === null || (withTests && !/VANTRI_BUILD_TESTS:BOOL=ON/.test(configured))) {
  const args = ['-S', root, '-B', buildDir, `-DNODE_INCLUDE_DIR=${nodeInclude}`];
  if (configured === null) args.push('-DCMAKE_BUILD_TYPE=Release');
  if (withTests) args.push('-DVANTRI_BUILD_TESTS=ON');
  run('cmake', args);
}

const jobs = String(Math.max(1, (os.availableParallelism ? os.availableParallelism() : os.cpus().length)));
run('cmake', ['--build', buildDir, '--parallel', jobs, ...(withTests ? [] : ['--target', 'vantri'])]);
