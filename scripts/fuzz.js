#!/usr/bin/env node
// Builds the libFuzzer targets (clang, ASan+UBSan) into build-fuzz and runs
// each for a bounded time, starting from the seed corpus in fuzz/corpus.
// Inputs found on the way are kept in build-fuzz/corpus, so later runs in the
// same build directory start from there; the seeds are never written to.
//
//   node scripts/fuzz.js                   every target, VANTRI_FUZZ_SECONDS each (default 20)
//   node scripts/fuzz.js url_fuzzer        only the named targets
//
// Any crash, sanitizer report, leak or timeout fails the run; the input that
// caused it is left in build-fuzz/artifacts and can be replayed with
// `build-fuzz/fuzz/<target> <file>`.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { BuildError, build } = require('./build.js');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build-fuzz');
const nodeInclude = path.resolve(process.execPath, '..', '..', 'include', 'node');
const allTargets = fs.readdirSync(path.join(root, 'fuzz')).filter((f) => f.endsWith('_fuzzer.cpp'))
  .map((f) => f.slice(0, -'.cpp'.length)).sort();
const targets = process.argv.slice(2).length ? process.argv.slice(2) : allTargets;
const seconds = Number(process.env.VANTRI_FUZZ_SECONDS || 20);

function fail(message) {
  console.error(`fuzz: ${message}`);
  process.exit(1);
}

function run(cmd, args, env = process.env) {
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', env });
  if (r.error) fail(`cannot run ${cmd}: ${r.error.message}`);
  return r.status;
}

if (!Number.isFinite(seconds) || seconds <= 0) fail('VANTRI_FUZZ_SECONDS must be a positive number');
for (const t of targets) if (!allTargets.includes(t)) fail(`unknown target ${t} (targets: ${allTargets.join(', ')})`);

try {
  // Configured again whenever a first configure did not finish (scripts/build.js).
  build({ buildDir, nodeInclude, targets, options: { CMAKE_BUILD_TYPE: 'RelWithDebInfo', VANTRI_BUILD_FUZZ: 'ON' },
    env: { ...process.env, CC: 'clang', CXX: 'clang++' }, log: (m) => console.log(`fuzz: ${m}`) });
} catch (err) {
  if (err instanceof BuildError) fail(err.message);
  throw err;
}

const symbolizer = spawnSync('clang', ['-print-prog-name=llvm-symbolizer'], { encoding: 'utf8' }).stdout?.trim();
const symbolizerEnv = symbolizer && path.isAbsolute(symbolizer) && fs.existsSync(symbolizer)
  ? { ASAN_SYMBOLIZER_PATH: symbolizer } : {};

const artifacts = path.join(buildDir, 'artifacts');
const logs = path.join(buildDir, 'logs');
fs.mkdirSync(artifacts, { recursive: true });
fs.mkdirSync(logs, { recursive: true });

// Targets whose inputs run past libFuzzer's default length: the PDU reader
// takes whole receive and capture buffers.
const maxLength = { pdu_reader_fuzzer: 64 * 1024 };

let failed = 0;
for (const target of targets) {
  const work = path.join(buildDir, 'corpus', target);
  const seeds = path.join(root, 'fuzz', 'corpus', target);
  fs.mkdirSync(work, { recursive: true });
  const before = new Set(fs.readdirSync(artifacts));
  const log = path.join(logs, `${target}.log`);
  const started = Date.now();
  const r = spawnSync(path.join(buildDir, 'fuzz', target), [
    `-max_total_time=${seconds}`,
    '-timeout=10',
    '-rss_limit_mb=2048',
    '-print_final_stats=1',
    ...(maxLength[target] ? [`-max_len=${maxLength[target]}`] : []),
    `-artifact_prefix=${artifacts}${path.sep}${target}-`,
    work, seeds,
  ], {
    cwd: root,
    encoding: 'utf8',
    maxBuffer: 256 * 1024 * 1024,
    env: {
      ...process.env,
      ...symbolizerEnv,
      ASAN_OPTIONS: 'halt_on_error=1:detect_leaks=1',
      UBSAN_OPTIONS: 'halt_on_error=1:print_stacktrace=1',
    },
  });
  const output = `${r.stdout || ''}${r.stderr || ''}`;
  fs.writeFileSync(log, output);
  const found = fs.readdirSync(artifacts).filter((f) => !before.has(f));
  const execs = /stat::number_of_executed_units:\s*(\d+)/.exec(output);
  const cov = /DONE\s+cov:\s*(\d+)\s+ft:\s*(\d+)\s+corp:\s*(\S+)/.exec(output);
  const took = ((Date.now() - started) / 1000).toFixed(1);
  if (r.error || r.status !== 0 || found.length > 0) {
    failed++;
    console.error(`fuzz: ${target} FAILED after ${took}s (exit status ${r.status}); full log in ${path.relative(root, log)}`);
    console.error(output.split('\n').slice(-60).join('\n'));
    for (const f of found) console.error(`fuzz: reproduce with build-fuzz/fuzz/${target} build-fuzz/artifacts/${f}`);
  } else {
    console.log(`fuzz: ${target} ok in ${took}s: ${execs ? execs[1] : '?'} runs` +
      (cov ? `, coverage ${cov[1]} edges / ${cov[2]} features, corpus ${cov[3]}` : ''));
  }
}
if (failed > 0) fail(`${failed} target(s) failed`);
