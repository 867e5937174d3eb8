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
const jsFrame = require('./js_radio_frame.js');
// The native side of the subpath entries, served by the same addon.
const entries = vantri[Symbol.for('vantri.entries')];
const subpaths = entries ? { ...entries.advertising, ...entries.registers } : null;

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

// Goals: accessors and methods within 1.05 x floor (b), Buffer results
// against the copy floor, Buffer arguments against the bare type check and
// buffer information; construction within 1.10. Construction and bleConfig()
// also run an A/A target (the module's own call in a loop of its own), whose
// ratio to the module shows how much the per-round ratio moves by noise alone.
const ctor = (name, ours, a, b) => ({
  name, goal: 1.1, alloc: true, body: 'r = new x.C();', runs: quick ? 7 : 31, targets: ['ours', 'a', 'b', 'aa'],
  make: {}, extra: { ours: { C: ours }, a: { C: a }, b: { C: b }, aa: { C: ours } },
});
const cases = [
  { name: 'cfg.channel (get)', goal: 1.05, make: radio, body: 'r = o.channel;' },
  { name: 'cfg.channel = v', goal: 1.05, make: radio, body: 'o.channel = i & 127;' },
  { name: 'cfg.paLevel = v', goal: 1.05, make: radio, body: 'o.paLevel = i & 3;' },
  { name: 'cfg.setAutoRetries(d, c)', goal: 1.05, make: radio, body: 'o.setAutoRetries(i & 15, (i >> 4) & 15);' },
  { name: 'cfg.setRxAddress(1, buf)', goal: 1.05, make: radio, body: 'o.setRxAddress(1, x.buf);' },
  { name: 'cfg.txAddress = buf', goal: 1.05, make: radio, body: 'o.txAddress = x.buf;' },
  { name: 'cfg.getRxAddress(1)', goal: 1.05, alloc: true, make: radio, body: 'r = o.getRxAddress(1);' },
  { name: 'cfg.txAddress (get)', goal: 1.05, alloc: true, make: radio, body: 'r = o.txAddress;' },
  ctor('new RadioConfig()', R.RadioConfig, F.FloorA, F.FloorB),
  {
    name: 'bleConfig()', goal: 1.1, alloc: true, body: 'r = x.f();', runs: quick ? 7 : 31, targets: ['ours', 'a', 'b', 'aa'],
    make: {}, extra: { ours: { f: R.bleConfig }, a: { f: F.floorABleConfig }, b: { f: F.floorBBleConfig }, aa: { f: R.bleConfig } },
  },
  ctor('new UrlService()', R.UrlService, F.FloorAService, F.FloorBUrl),
  ctor('new TemperatureService()', R.TemperatureService, F.FloorAService, F.FloorBTemperature),
  ctor('new BatteryService()', R.BatteryService, F.FloorAService, F.FloorBBattery),
  { name: `url.data = '${URL_TYPICAL}'`, goal: 1.05, make: url(URL_TYPICAL), body: 'o.data = x.text;', text: URL_TYPICAL },
  { name: `url.data (get, 17 chars)`, goal: 1.05, alloc: true, make: url(URL_17), body: 'r = o.data;' },
  { name: `url.data (get, 13 chars)`, goal: 1.05, alloc: true, make: url(URL_13), body: 'r = o.data;' },
  { name: 'temp.data = v', goal: 1.05, make: temperature, body: 'o.data = x.vals[i & 1023];' },
  { name: 'temp.buffer (get)', goal: 1.05, alloc: true, make: temperature, body: 'r = o.buffer;' },
  {
    name: 'battery.buffer (get)', goal: 1.05, alloc: true, body: 'r = o.buffer;',
    make: { ours: () => new R.BatteryService(), a: () => new F.FloorAService(), b: () => new F.FloorBBattery() },
  },
  { name: 'url.buffer (get)', goal: 1.05, alloc: true, make: url(URL_TYPICAL), body: 'r = o.buffer;' },
];
if (subpaths && typeof subpaths.payloadWrite === 'function') {
  const fn = (ours, a, b) => ({ make: {}, extra: { ours: { f: ours }, a: { f: a }, b: { f: b } } });
  cases.push(
    { name: 'payloadWrite(frame) (32 bytes)', goal: 1.05, alloc: true, body: 'r = x.f(x.frame32);',
      ...fn(subpaths.payloadWrite, F.floorA2, F.regPayloadWrite) },
    { name: 'channelWrite(ch)', goal: 1.05, alloc: true, body: 'r = x.f(i & 127);',
      ...fn(subpaths.channelWrite, F.floorA1, F.regChannelWrite) });
}

// The crossover between a copied and an external result Buffer: the same
// plain-C callback both ways, the size its argument. ext / copy is the ratio.
const CROSSOVER_SIZES = [5, 32, 256, 1024, 4096, 16384, 65536, 1 << 20];
const crossover = CROSSOVER_SIZES.map((size) => ({
  name: `result Buffer of ${size} bytes`, size, alloc: true, body: 'r = x.f(x.size);', targets: ['ext', 'copy'],
  // External Buffers hold their bytes until the loop yields: short runs at
  // large sizes keep that within a few hundred MB.
  targetMs: size >= 65536 ? 10 : undefined,
  make: {}, extra: { ext: { f: F.externalBuffer, size }, copy: { f: F.copyBuffer, size } },
}));

// What the live-record check costs: floor (b)'s channel getter with a probe of
// a set of live records of the module's kind (100,000 records in it).
const liveKeep = [];
const checks = [{
  name: 'floor (b) getter + live-record probe', body: 'r = o.channel;', targets: ['live', 'b', 'a'],
  make: { live: () => { for (let k = 0; k < 100000; k++) liveKeep.push(new F.FloorBLive()); return liveKeep[0]; },
    b: () => new F.FloorB(), a: () => new F.FloorA() },
}, {
  // Construction with the set kept: the module's, floor (b)'s, and floor (b)'s
  // with an insert into (and, at finalization, an erase from) the set.
  name: 'new RadioConfig() against a floor that keeps a live set', alloc: true, body: 'r = new x.C();',
  runs: quick ? 7 : 31, targets: ['ours', 'b', 'live'],
  make: {}, extra: { ours: { C: R.RadioConfig }, b: { C: F.FloorB }, live: { C: F.FloorBLive } },
}];

// vantri/advertising next to its floors and to a pure-JS radioFrame.
const advertising = [];
if (subpaths) {
  const { BatteryService, TemperatureService } = R;
  const battery = new BatteryService();
  battery.data = 87;
  const thermometer = new TemperatureService();
  thermometer.data = 21.37;
  // The entry as scripts load it, over the bench build.
  process.env.VANTRI_BUILD_DIR = buildDir;
  const C = require(path.join(__dirname, '..', 'lib', 'advertising.js'));
  // 21 bytes of data: a full 32-byte frame.
  const pdu = C.advertisingPdu({ macAddress: 'C0:FF:EE:00:00:01', shortName: 'abc', txPower: 4,
    services: [battery, thermometer] });
  const frame = subpaths.radioFrame(pdu, 37);
  if (!frame.equals(jsFrame.radioFrame(pdu, 37))) throw new Error('the pure-JS radioFrame disagrees');
  const adv = { pdu, frame, target: Buffer.alloc(32) };
  const fn = (f) => ({ ...adv, f });
  advertising.push(
    { name: 'radioFrame(pdu, 37)', goal: 1.2, alloc: true, body: 'r = x.f(x.pdu, 37);', targets: ['ours', 'a', 'b', 'js'],
      make: {}, extra: { ours: fn(C.radioFrame), a: fn(F.floorA2), b: fn(F.advFrame), js: fn(jsFrame.radioFrame) } },
    { name: 'radioFrame(pdu, 37, target)', goal: 1.2, body: 'r = x.f(x.pdu, 37, x.target);', targets: ['ours', 'a', 'b', 'js'],
      make: {}, extra: { ours: fn(C.radioFrame), a: fn(F.floorA3), b: fn(F.advFrameInto), js: fn(jsFrame.radioFrame) } },
    { name: 'readRadioFrame(frame, 37)', goal: 1.2, alloc: true, body: 'r = x.f(x.frame, 37);', targets: ['ours', 'a', 'b'],
      make: {}, extra: { ours: fn(C.readRadioFrame), a: fn(F.floorA2), b: fn(F.advFrame) } },
    { name: 'parseRadioFrame(frame, 37)', goal: 1.2, alloc: true, body: 'r = x.f(x.frame, 37);', targets: ['ours', 'a', 'b', 'flat'],
      make: {}, extra: { ours: fn(C.parseRadioFrame), a: fn(F.floorA2), b: fn(F.advAdvertisement), flat: fn(F.advObject13) } },
  );
}

// Cost growth with the length of a string argument: no longer measured, since
// a UrlService now refuses (throws for) any text that does not fit its frame,
// so a long text times an exception, not a read.
const growth = [];

const TARGETS = ['ours', 'a', 'b'];
const common = { buf: Buffer.from([1, 2, 3, 4, 5]), vals: TEMPERATURES, frame32: Buffer.alloc(32, 0x5a) };

function compile(c) {
  const fns = {};
  for (const t of c.targets || TARGETS) {
    // One function per target: separate feedback, same machine code shape.
    // The comment makes each source unique: V8 caches compiled sources, and
    // closures of one cached source share their feedback (and so their
    // inline caches), which would make every call site polymorphic.
    const fn = new Function('o', 'n', 'x', `/* ${c.name} ${t} */ let r; for (let i = 0; i < n; i++) { ${c.body} } return r;`);
    const o = c.make[t] ? c.make[t]() : null;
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

// The first target is the one measured; ratios are of it to each other target.
async function measure(c) {
  const fns = compile(c);
  const targets = c.targets || TARGETS;
  const n = await calibrate(fns[targets[0]], c.targetMs || (c.alloc ? ALLOC_TARGET_MS : TARGET_MS));
  const runs = c.runs || (c.alloc ? ALLOC_RUNS : RUNS);
  for (let w = 0; w < WARMUP; w++) {
    for (const t of targets) {
      consume(fns[t](n));
      gc();
      await turn();
    }
  }
  const samples = Object.fromEntries(targets.map((t) => [t, []]));
  gc();
  for (let round = 0; round < runs; round++) {
    for (let k = 0; k < targets.length; k++) {
      const t = targets[(k + round) % targets.length];
      await turn();
      samples[t].push(time(fns[t], n));
    }
  }
  const out = { name: c.name, goal: c.goal, growth: c.growth, size: c.size, n, runs, ratios: {} };
  const first = samples[targets[0]];
  for (const t of targets) {
    out[t] = median(samples[t]);
    out[`${t}Samples`] = samples[t];
    if (t === targets[0]) continue;
    const r = first.map((v, k) => v / samples[t][k]);
    out.ratios[t] = { median: median(r), iqr: [quantile(r, 0.25), quantile(r, 0.75)],
      diff: median(first.map((v, k) => v - samples[t][k])) };
  }
  if (out.ratios.b) {
    out.ratioB = out.ratios.b.median;
    out.ratioBIqr = out.ratios.b.iqr;
    out.diffB = out.ratios.b.diff;
  }
  if (out.ratios.a) out.ratioA = out.ratios.a.median;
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
  const more = {};
  for (const [key, list] of Object.entries({ crossover, checks, advertising })) {
    more[key] = [];
    for (const c of selected(list)) more[key].push(await measure(c));
  }
  process.stdout.write(JSON.stringify({ results, growth: growthResults, ...more, sink }) + '\n');
})();
