#!/usr/bin/env node
// Configures and builds the addon with CMake against the headers of the
// Node.js that runs this script; nothing is downloaded.
//   node scripts/build.js            the shipped addon (what a source install runs)
//   node scripts/build.js --tests    also the native tests and the test-only addons
// VANTRI_BUILD_DIR names another build folder; VANTRI_WERROR=1 turns warnings into errors.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
// The one addon the package ships: it serves every entry.
const ADDON = 'vantri';

const jobs = () => String(Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length));
const truthy = (v) => v !== undefined && v !== '' && !/^(0|false|no|off)$/i.test(v);

class BuildError extends Error {}

function run(cmd, args, env, output) {
  const fd = output ? fs.openSync(output, 'a') : null;
  let r;
  try {
    r = spawnSync(cmd, args, { cwd: root, stdio: fd === null ? 'inherit' : ['ignore', fd, fd], env });
  } finally {
    if (fd !== null) fs.closeSync(fd);
  }
  if (r.error && r.error.code === 'ENOENT') {
    throw new BuildError(`'${cmd}' was not found. Building needs CMake (>= 3.20) and a C++20 compiler; ` +
      'on Debian: apt-get install cmake g++ make');
  }
  if (r.error) throw new BuildError(`cannot run ${cmd}: ${r.error.message}`);
  if (r.status !== 0) {
    throw new BuildError(`${cmd} ${args[0]} failed (exit status ${r.status ?? r.signal})${output ? `; output in ${output}` : ''}`);
  }
}

function readCache(buildDir) {
  const file = path.join(buildDir, 'CMakeCache.txt');
  if (!fs.existsSync(file)) return null;
  const entries = new Map();
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = /^([^#/][^:=]*):[A-Z]+=(.*)$/.exec(line);
    if (m) entries.set(m[1], m[2]);
  }
  return entries;
}

// A configure that failed (no compiler, say) leaves CMakeCache.txt but no
// build files; such a folder is configured again from scratch, never reused.
function hasBuildFiles(buildDir) {
  return ['Makefile', 'build.ninja'].some((f) => fs.existsSync(path.join(buildDir, f)));
}

/**
 * Configures `buildDir` when it is new, was left half-configured, or its
 * options differ from `options`, then builds `targets`: by default the
 * shipped addon, and with `tests` everything. Returns the path of the
 * shipped addon, in a list. With
 * `output`, CMake's output goes to that file instead of the terminal.
 */
function build({
  buildDir = path.resolve(root, process.env.VANTRI_BUILD_DIR || 'build'),
  tests = false,
  nodeInclude = path.resolve(process.execPath, '..', '..', 'include', 'node'),
  options = {},
  targets = null,
  env = process.env,
  log = (m) => console.log(`vantri: ${m}`),
  output = null,
} = {}) {
  if (!fs.existsSync(path.join(nodeInclude, 'node_api.h'))) {
    throw new BuildError(`Node.js headers not found in ${nodeInclude}; install Node.js with its headers ` +
      '(Debian: nodejs and libnode-dev).');
  }
  const wanted = {
    NODE_INCLUDE_DIR: nodeInclude,
    VANTRI_WERROR: truthy(env.VANTRI_WERROR) ? 'ON' : 'OFF',
    ...(tests ? { VANTRI_BUILD_TESTS: 'ON' } : {}),
    ...options,
  };
  let cache = readCache(buildDir);
  if (cache && !hasBuildFiles(buildDir)) {
    log(`${path.relative(root, buildDir) || '.'} was never configured to the end; configuring it again`);
    fs.rmSync(path.join(buildDir, 'CMakeCache.txt'), { force: true });
    fs.rmSync(path.join(buildDir, 'CMakeFiles'), { recursive: true, force: true });
    cache = null;
  }
  const stale = cache === null || Object.entries(wanted).some(([k, v]) => cache.get(k) !== v);
  if (stale) {
    const args = ['-S', root, '-B', buildDir, ...Object.entries(wanted).map(([k, v]) => `-D${k}=${v}`)];
    if (cache === null && !wanted.CMAKE_BUILD_TYPE) args.push('-DCMAKE_BUILD_TYPE=Release');
    run('cmake', args, env, output);
  }

  const chosen = targets ?? (tests ? [] : [ADDON]);
  run('cmake', ['--build', buildDir, '--parallel', jobs(), ...(chosen.length ? ['--target', ...chosen] : [])], env, output);
  return [path.join(buildDir, `${ADDON}.node`)];
}

module.exports = { ADDON, BuildError, build, jobs, root, truthy };

if (require.main === module) {
  try {
    build({ tests: process.argv.includes('--tests') });
  } catch (err) {
    if (!(err instanceof BuildError)) throw err;
    console.error(`vantri: ${err.message}`);
    process.exit(1);
  }
}
