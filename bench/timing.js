'use strict';
// Nanoseconds per call of the module's members next to the two floors, all in
// this one process. Run by bench/run.js (node --expose-gc bench/timing.js
// BUILD_DIR [--quick]); prints one JSON document on stdout.
//
// Method:
// - Every (case, target) pair gets its own loop function, compiled from the
//   same code in a source text of its own (identical texts would share
//   feedback through V8's compilation cache), so each has its own inline
//   caches: the module's objects and the floors' never share a call site.
// - The loop count is calibrated once per case on the module's target so that
//   one timed run lasts about TARGET_MS; the floors run the same count.
// - Warm-up: every function runs WARMUP times at full count before timing
//   (enough for the optimising compiler to settle).
// - RUNS rounds; in each round the three targets run one after another in an
//   order rotated by round, with a turn of the event loop before each run (so
//   that finalizers queued by the previous run have run). Collection is not
//   forced inside the rounds: a run pays for the garbage its calls make, as a
//   program would. The ns figure is the median of the rounds; a ratio is the
//   median of the per-round ratios, since the runs of one round are adjacent
//   in time and share whatever the machine was doing (frequency, neighbours);
//   short runs and many rounds keep that sharing close. The interquartile
//   range of the per-round ratios is reported as the figure's noise.
// - Results are consumed: a getter's value is kept in a variable that the
//   function returns and the caller folds into a sink printed at the end.
//   Native calls cannot be removed by the compiler anyway; the sink keeps the
//   JavaScript side honest too.
// - Loop overhead (a few tenths of a nanosecond) is included in all figures.
const path = require('node:path');

const buildDir = path.resolve(process.argv[2]);
const quick = process.argv.includes('--quick');
const vantri = require(path.join(buildDir, 'vantri.node'));
const floor = require(path.join(buildDir, 'floor.node'));

// Calls that allocate (objects, Buffers, strings) run longer, so that each run
// holds many young-generation collections and their cost averages out.
const TARGET_MS = quick ? 5 : 10;
const ALLOC_TARGET_MS = quick ? 20 : 50;
const RUNS = quick ? 7 : 31;
const ALLOC_RUNS = quick ? 7 : 15;
const WARMUP = 3;

if (typeof gc !== 'function') throw new Error('run with --expose-gc');

// A sequential (flat) one-byte string, as most strings a program passes are.
const flat = (s) => Buffer.from(s, 'latin1').toString('latin1');
const URL_TYPICAL = flat('https://www.example.com/');
const URL_17 = flat('https://abc.com/x'); // reads back as the same 17 characters, beyond the small-string buffer
const URL_13 = flat('http://a.co/x'); // reads back within the small-string buffer
const TEMPERATURES = Array.from({ length: 1024 }, (_, i) => i * 0.1 + 0.05);

const R = vantri;
const F = floor;

// Each case: what one iteration does (`o` the object, `i` the index, `r` the
// kept result) and, per target, the object and the other inputs.
const radio = { ours: () => new R.RadioConfig(), a: () => new F.FloorA(), b: () => new F.FloorB() };
const url = (text) => ({
  ours: () => Object.assign(new R.UrlService(), { data: text }),
  a: () => new F.FloorAService(),
  b: () => Object.assign(new F.FloorBUrl(), { data: text }),
});
const temperature = { ours: () => new R.TemperatureService(), a: () => new F.FloorAService(), b: () => new F.FloorBTemperature() };

const cases = [
  { name: 'cfg.channel (get)', goal: 1.1, make: radio, body: 'r = o.channel;' },
  { name: 'cfg.channel = v', goal: 1.1, make: radio, body: 'o.channel = i & 127;' },
  { name: 'cfg.paLevel = v', goal: 1.1, make: radio, body: 'o.paLevel = i & 3;' },
  { name: 'cfg.setAutoRetries(d, c)', goal: 1.1, make: radio, body: 'o.setAutoRetries(i & 15, (i >> 4) & 15);' },
  { name: 'cfg.setRxAddress(1, buf)', goal: 1.1, make: radio, body: 'o.setRxAddress(1, x.buf);' },
  { name: 'cfg.getRxAddress(1)', goal: 1.1, alloc: true, make: radio, body: 'r = o.getRxAddress(1);' },
  { name: 'cfg.txAddress (get)', goal: 1.1, alloc: true, make: radio, body: 'r = o.txAddress;' },
  {
    name: 'new RadioConfig()', goal: 1.2, alloc: true, body: 'r = new x.C();',
    make: { ours: () => null, a: () => null, b: () => null },
    extra: { ours: { C: R.RadioConfig }, a: { C: F.FloorA }, b: { C: F.FloorB } },
  },
  {
    name: 'bleConfig()', goal: 1.2, alloc: true, body: 'r = x.f();',
    make: { ours: () => null, a: () => null, b: () => null },
    extra: { ours: { f: R.bleConfig }, a: { f: F.floorABleConfig }, b: { f: F.floorBBleConfig } },
  },
  {
    name: 'new UrlService()', goal: 1.2, alloc: true, body: 'r = new x.C();',
    make: { ours: () => null, a: () => null, b: () => null },
    extra: { ours: { C: R.UrlService }, a: { C: F.FloorAService }, b: { C: F.FloorBUrl } },
  },
  {
    name: 'new TemperatureService()', goal: 1.2, alloc: true, body: 'r = new x.C();',
    make: { ours: () => null, a: () => null, b: () => null },
    extra: { ours: { C: R.TemperatureService }, a: { C: F.FloorAService }, b: { C: F.FloorBTemperature } },
  },
  {
    name: 'new BatteryService()', goal: 1.2, alloc: true, body: 'r = new x.C();',
    make: { ours: () => null, a: () => null, b: () => null },
    extra: { ours: { C: R.BatteryService }, a: { C: F.FloorAService }, b: { C: F.FloorBBattery } },
  },
  { name: `url.data = '${URL_TYPICAL}'`, goal: 1.1, make: url(URL_TYPICAL), body: 'o.data = x.text;', text: URL_TYPICAL },
  { name: `url.data (get, 17 chars)`, goal: 1.1, alloc: true, make: url(URL_17), body: 'r = o.data;' },
  { name: `url.data (get, 13 chars)`, goal: 1.1, alloc: true, make: url(URL_13), body: 'r = o.data;' },
  { name: 'temp.data = v', goal: 1.1, make: temperature, body: 'o.data = x.vals[i & 1023];' },
  { name: 'temp.buffer (get)', goal: 1.1, alloc: true, make: temperature, body: 'r = o.buffer;' },
];

// Cost growth with the length of a string argument.
const growth = [10, 1000, 1000000].map((n) => {
  const text = flat('https://www.example.com/'.padEnd(n, 'a').slice(0, n));
  return { name: `url.data = string of ${n} chars`, growth: n, make: url(text), body: 'o.data = x.text;', text };
});

const TARGETS = ['ours', 'a', 'b'];
const common = { buf: Buffer.from([1, 2, 3, 4, 5]), vals: TEMPERATURES };

function compile(c) {
  const fns = {};
  for (const t of TARGETS) {
    // One function per target: separate feedback, same machine code shape.
    // The comment makes each source unique: V8 caches compiled sources, and
    // closures of one cached source share their feedback (and so their
    // inline caches), which would make every call site polymorphic.
    const fn = new Function('o', 'n', 'x', `/* ${c.name} ${t} */ let r; for (let i = 0; i < n; i++) { ${c.body} } return r;`);
    const o = c.make[t]();
    const x = { ...common, text: c.text, ...(c.extra ? c.extra[t] : {}) };
    fns[t] = (n) => fn(o, n, x);
  }
  return fns;
}

const turn = () => new Promise((resolve) => setImmediate(resolve));
let sink = 0;
function consume(v) {
  if (v !== undefined && v !== null) sink = (sink + (typeof v === 'number' ? v : v.length || 1)) | 0;
}

function time(fn, n) {
  const t0 = process.hrtime.bigint();
  const r = fn(n);
  const t1 = process.hrtime.bigint();
  consume(r);
  return Number(t1 - t0) / n;
}

async function calibrate(fn, targetMs) {
  let n = 1;
  for (;;) {
    const t0 = process.hrtime.bigint();
    consume(fn(n));
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (ms > targetMs / 4 || n >= 1 << 26) return Math.max(1, Math.round((n * targetMs) / Math.max(ms, 1e-3)));
    n *= 4;
    await turn();
  }
}

const quantile = (xs, q) => {
  const s = [...xs].sort((p, r) => p - r);
  const at = (s.length - 1) * q;
  const lo = Math.floor(at);
  return s[lo] + (s[Math.min(lo + 1, s.length - 1)] - s[lo]) * (at - lo);
};
const median = (xs) => {
  const s = [...xs].sort((p, q) => p - q);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function measure(c) {
  const fns = compile(c);
  const n = await calibrate(fns.ours, c.alloc ? ALLOC_TARGET_MS : TARGET_MS);
  const runs = c.alloc ? ALLOC_RUNS : RUNS;
  for (let w = 0; w < WARMUP; w++) {
    for (const t of TARGETS) {
      consume(fns[t](n));
      gc();
      await turn();
    }
  }
  const samples = { ours: [], a: [], b: [] };
  gc();
  for (let round = 0; round < runs; round++) {
    for (let k = 0; k < TARGETS.length; k++) {
      const t = TARGETS[(k + round) % TARGETS.length];
      await turn();
      samples[t].push(time(fns[t], n));
    }
  }
  const out = { name: c.name, goal: c.goal, growth: c.growth, n, runs };
  for (const t of TARGETS) {
    out[t] = median(samples[t]);
    out[`${t}Samples`] = samples[t];
  }
  const rb = samples.ours.map((v, k) => v / samples.b[k]);
  const ra = samples.ours.map((v, k) => v / samples.a[k]);
  out.ratioB = median(rb);
  out.ratioA = median(ra);
  out.ratioBIqr = [quantile(rb, 0.25), quantile(rb, 0.75)];
  out.diffB = median(samples.ours.map((v, k) => v - samples.b[k]));
  return out;
}

// --only=REGEX runs the matching cases alone (for looking into one figure).
const only = process.argv.find((a) => a.startsWith('--only='));
const selected = (list) => (only ? list.filter((c) => new RegExp(only.slice(7)).test(c.name)) : list);

(async () => {
  const results = [];
  for (const c of selected(cases)) results.push(await measure(c));
  const growthResults = [];
  for (const c of selected(growth)) growthResults.push(await measure(c));
  process.stdout.write(JSON.stringify({ results, growth: growthResults, sink }) + '\n');
})();
