'use strict';
// Runs every bench suite (`bench/*.bench.js`) in this one process and prints
// one JSON document on stdout. Run by bench/run.js, pinned to one CPU:
//   node --expose-gc bench/suites.js BUILD_DIR [--quick] [--only=REGEX]
//
// A suite file exports { title, note?, cases(ctx) } where ctx is
// { vantri, entry(name), buildDir, quick } (the package's entries over the
// bench build) and cases(ctx) returns a list of
//   { name, goal?, targets: { ours: () => result, js: () => result, ... },
//     same?: (result) => comparable }
// Every target is checked to give the same result as `ours` (through `same`,
// when given) before anything is timed; the ratio of `ours` to each other
// target is reported per round, with its median and spread. `goal` is the
// largest ratio that counts as met: a number for every other target, or an
// object naming the targets it is for ({ js: 1.0 }), the others shown only.
// A goal is met when the third quartile of the ratio is within it, and
// "median only" when just the median is.
//
// Method: one loop function per (case, target), each compiled from a source
// text of its own so that no two share inline caches; a loop count calibrated
// on `ours` to about TARGET_MS a run; WARMUP runs of every target; then ROUNDS
// rounds in which every target runs once, in an order rotated by round. A
// ratio is taken within a round (its runs are adjacent in time and share what
// the machine was doing), and its median and quartiles over the rounds are
// the figure and its spread.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const buildDir = path.resolve(process.argv[2]);
const quick = process.argv.includes('--quick');
const onlyArg = process.argv.find((a) => a.startsWith('--only='));
const only = onlyArg ? new RegExp(onlyArg.slice('--only='.length)) : null;

const TARGET_MS = quick ? 5 : 10;
const ROUNDS = quick ? 7 : 31;
const WARMUP = 3;

process.env.VANTRI_BUILD_DIR = buildDir;
const root = path.resolve(__dirname, '..');
const vantri = require(path.join(root, 'lib', 'index.js'));
const { entry } = require(path.join(root, 'lib', 'load.js'));

let serial = 0;
// A loop of n calls of f, in a function of its own.
function loop() {
  serial += 1;
  // eslint-disable-next-line no-new-func
  return new Function('f', 'n', `// loop ${serial}\nlet r; for (let i = 0; i < n; i++) r = f(); return r;`);
}

let sink = 0;
function run(l, f, n) {
  const start = performance.now();
  const r = l(f, n);
  const ms = performance.now() - start;
  sink ^= r === undefined ? 0 : 1;
  return (ms * 1e6) / n;
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  const pos = (s.length - 1) * q;
  const lo = Math.floor(pos);
  return s[lo] + (s[Math.min(lo + 1, s.length - 1)] - s[lo]) * (pos - lo);
};

function measure(c) {
  const names = Object.keys(c.targets);
  if (names[0] !== 'ours') throw new Error(`${c.name}: the first target must be 'ours'`);
  const same = c.same || ((r) => r);
  const expected = same(c.targets.ours());
  for (const t of names.slice(1)) assert.deepStrictEqual(same(c.targets[t]()), expected, `${c.name}: ${t} differs from ours`);

  const loops = Object.fromEntries(names.map((t) => [t, loop()]));
  let n = 64;
  while (run(loops.ours, c.targets.ours, n) * n < TARGET_MS * 1e6 && n < 1 << 26) n *= 2;
  for (let w = 0; w < WARMUP; w++) for (const t of names) run(loops[t], c.targets[t], n);
  const samples = Object.fromEntries(names.map((t) => [t, []]));
  for (let k = 0; k < ROUNDS; k++) {
    for (let j = 0; j < names.length; j++) {
      const t = names[(j + k) % names.length];
      samples[t].push(run(loops[t], c.targets[t], n));
    }
  }
  const ns = Object.fromEntries(names.map((t) => [t, quantile(samples[t], 0.5)]));
  const ratios = {};
  for (const t of names.slice(1)) {
    const r = samples.ours.map((v, k) => v / samples[t][k]);
    ratios[t] = { median: quantile(r, 0.5), q1: quantile(r, 0.25), q3: quantile(r, 0.75) };
  }
  return { name: c.name, goal: c.goal ?? null, calls: n, rounds: ROUNDS, ns, ratios };
}

if (typeof gc !== 'function') throw new Error('run with --expose-gc');
const ctx = { vantri, entry, buildDir, quick };
const suites = [];
for (const file of fs.readdirSync(__dirname).filter((f) => f.endsWith('.bench.js')).sort()) {
  const suite = require(path.join(__dirname, file));
  const cases = suite.cases(ctx).filter((c) => !only || only.test(c.name));
  if (cases.length === 0) continue;
  const results = [];
  for (const c of cases) {
    gc();
    results.push(measure(c));
  }
  suites.push({ file, title: suite.title, note: suite.note || null, cases: results });
}
process.stdout.write(JSON.stringify({ suites, sink }));
