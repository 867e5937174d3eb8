#!/usr/bin/env node
// Runs the Linux transport's native tests (the scheduler's two threads over
// the preloaded devices) under ThreadSanitizer (clang) from build-tsan, each
// case in its own process, several times over: a data race between the
// caller's thread and the radio's waiter thread fails the run.
//   node scripts/threads.js [repeats, default 5]
'use strict';

const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build-tsan');
const nodeInclude = path.resolve(process.execPath, '..', '..', 'include', 'node');
const jobs = String(Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length));
const repeats = process.argv[2] || '5';

function fail(message) {
  console.error(`threads: ${message}`);
  process.exit(1);
}

function run(cmd, args, env = process.env) {
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', env });
  if (r.error) fail(`cannot run ${cmd}: ${r.error.message}`);
  return r.status === null ? 128 : r.status;
}

if (process.platform !== 'linux') {
  console.log('threads: the Linux transport runs on Linux only; nothing to check here');
  process.exit(0);
}

const flags = '-fsanitize=thread -O1 -g -fno-omit-frame-pointer';
if (run('cmake', ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Debug', `-DCMAKE_C_FLAGS=${flags}`,
  `-DCMAKE_CXX_FLAGS=${flags}`, '-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread',
  '-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread', '-DVANTRI_BUILD_TESTS=ON', `-DNODE_INCLUDE_DIR=${nodeInclude}`],
{ ...process.env, CC: 'clang', CXX: 'clang++' }) !== 0) {
  fail('configure failed (clang and its ThreadSanitizer runtime are needed; Debian: clang, libclang-rt-N-dev)');
}
if (run('cmake', ['--build', buildDir, '--parallel', jobs, '--target', 'vantri_linux_tests', 'vantri_sim_devices']) !== 0) {
  fail('build failed');
}
// A report ends its process with a status of its own, which ctest reports.
const env = { ...process.env, TSAN_OPTIONS: 'halt_on_error=1 exitcode=66 second_deadlock_stack=1' };
if (run('ctest', ['--test-dir', buildDir, '-R', '^(LinuxTransport|LinuxScheduler|SimDevices)\\.', '--output-on-failure',
  '--repeat', `until-fail:${repeats}`, '--parallel', jobs], env) !== 0) {
  fail('a Linux transport test failed or raced (see above)');
}
console.log(`threads: no data race in the Linux transport's tests, each run ${repeats} times`);
