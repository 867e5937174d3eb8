#!/usr/bin/env node
// Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
// (clang) into build-asan, runs the native tests, then the whole JS suite and
// a short worker stress against that build with the ASan runtime preloaded
// into node.
//
// Any sanitizer report fails the run: every report is written to
// build-asan/sanitizer-logs as well, so that one raised inside a test runner's
// child process cannot get lost in captured output.
//
//   node scripts/sanitize.js              configure, build, native tests, JS suite
//   VANTRI_SANITIZE_JS="test/x.test.js"   only these JS files (space separated)
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { truthy } = require('./build.js');

const root = path.resolve(__dirname, '..');
const buildName = 'build-asan';
const buildDir = path.join(root, buildName);
const logDir = path.join(buildDir, 'sanitizer-logs');
const nodeInclude = path.resolve(process.execPath, '..', '..', 'include', 'node');
const jobs = String(Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length));

function fail(message) {
  console.error(`sanitize: ${message}`);
  process.exit(1);
}

function run(cmd, args, env = process.env) {
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', env });
  if (r.error) fail(`cannot run ${cmd}: ${r.error.message}`);
  return r.status === null ? 128 : r.status;
}

function capture(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.error || r.status !== 0) return null;
  return r.stdout.trim();
}

// The addon is loaded by an uninstrumented node, so the ASan runtime has to be
// in the process before anything else: it must come from the clang that built it.
// Its name and folder differ between LLVM releases and architectures, so clang
// is asked which one it would link.
function asanRuntimeOf() {
  const r = spawnSync('clang', ['-fsanitize=address', '-shared-libasan', '-###', '-x', 'c', '/dev/null', '-o', '/dev/null'],
    { encoding: 'utf8' });
  const found = /"([^"]*\/libclang_rt\.asan(?:-[\w]+)?\.so)"/.exec(r.stderr || '');
  return found && fs.existsSync(found[1]) ? found[1] : null;
}
const asanRuntime = asanRuntimeOf();
if (!asanRuntime) {
  const major = (capture('clang', ['-dumpversion']) || '').split('.')[0] || 'N';
  fail(`the ASan runtime of clang was not found (Debian: clang and libclang-rt-${major}-dev)`);
}

// Reports name our functions and lines only through the symbolizer of the same LLVM.
const symbolizer = capture('clang', ['-print-prog-name=llvm-symbolizer']);
const symbolizerEnv = symbolizer && path.isAbsolute(symbolizer) && fs.existsSync(symbolizer)
  ? { ASAN_SYMBOLIZER_PATH: symbolizer }
  : (console.warn('sanitize: llvm-symbolizer not found (Debian: llvm); reports will show addresses only'), {});

// Configured on every run (cheap), so that a change of options here reaches an existing build-asan.
{
  const code = run('cmake', ['-S', root, '-B', buildDir,
    // -O1: what ASan is tuned for; the JS suite runs about twice as fast as at -O0.
    '-DCMAKE_BUILD_TYPE=Debug', '-DCMAKE_C_FLAGS_DEBUG=-O1 -g', '-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g',
    '-DVANTRI_SANITIZE=ON', '-DVANTRI_BUILD_TESTS=ON',
    `-DVANTRI_WERROR=${truthy(process.env.VANTRI_WERROR) ? 'ON' : 'OFF'}`,
    `-DNODE_INCLUDE_DIR=${nodeInclude}`], { ...process.env, CC: 'clang', CXX: 'clang++' });
  if (code !== 0) fail('configure failed');
}
if (run('cmake', ['--build', buildDir, '--parallel', jobs]) !== 0) fail('build failed');

const suppressions = path.join(root, 'test', 'sanitize', 'lsan.supp');
const common = [
  'halt_on_error=1',
  'abort_on_error=0',
  'print_stacktrace=1',
  'strict_string_checks=1',
  'detect_stack_use_after_return=1',
  'check_initialization_order=1',
  'detect_leaks=1',
];
const sanitizerEnv = (extra = []) => ({
  ...process.env,
  ASAN_OPTIONS: [...common, ...extra].join(':'),
  UBSAN_OPTIONS: ['halt_on_error=1', 'print_stacktrace=1', ...extra].join(':'),
  LSAN_OPTIONS: [`suppressions=${suppressions}`, 'print_suppressions=0', ...extra].join(':'),
  ...symbolizerEnv,
});

// Native tests: the executables carry their own (static) runtime.
if (run('ctest', ['--test-dir', buildDir, '--output-on-failure'], sanitizerEnv()) !== 0) fail('native tests failed');

// JS suite: reports also go to files, one per process.
fs.rmSync(logDir, { recursive: true, force: true });
fs.mkdirSync(logDir, { recursive: true });
const logPath = `log_path=${path.join(logDir, 'report')}`;
const tests = process.env.VANTRI_SANITIZE_JS
  ? process.env.VANTRI_SANITIZE_JS.split(/\s+/).filter(Boolean)
  : fs.readdirSync(path.join(root, 'test')).filter((f) => f.endsWith('.test.js')).sort().map((f) => path.join('test', f));
if (tests.length === 0) fail('no JS test files found');
const jsEnv = {
  ...sanitizerEnv([logPath]),
  LD_PRELOAD: [asanRuntime, process.env.LD_PRELOAD].filter(Boolean).join(':'),
  VANTRI_BUILD_DIR: buildName,
};
const jsStatus = run(process.execPath, ['--test', ...tests], jsEnv);
// Environments that end while records are alive, the module's per-environment
// state with them: a few rounds of the worker stress.
const workerStatus = run(process.execPath, ['--expose-gc', path.join('test', 'stress', 'workers.js')],
  { ...jsEnv, VANTRI_WORKER_ROUNDS: '3' });

const reports = fs.readdirSync(logDir).map((f) => path.join(logDir, f));
for (const file of reports) {
  console.error(`\n----- ${path.relative(root, file)} -----`);
  console.error(fs.readFileSync(file, 'utf8'));
}
if (reports.length > 0) fail(`${reports.length} sanitizer report(s), see above`);
if (jsStatus !== 0) fail(`JS suite failed (exit status ${jsStatus})`);
if (workerStatus !== 0) fail(`worker stress failed (exit status ${workerStatus})`);
console.log('sanitize: native tests, JS suite and workers clean under ASan+UBSan+LSan');
