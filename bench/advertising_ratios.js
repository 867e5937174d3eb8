'use strict';
// vantri/advertising against plain JavaScript that builds the same results
// (bench/js_advertising.js), on a corpus of 1,000 realistic PDUs: battery and
// temperature beacons, Eddystone-URL frames, names, manufacturer data.
//
//   node bench/advertising_ratios.js [BUILD_DIR] [--quick] [--json]
//
// Every function's results are checked equal to the plain version's on the
// whole corpus before anything is timed. Then, in each of RUNS rounds, each
// side runs over the corpus for about TARGET_MS, the two in an order that
// alternates by round; a figure is the median over the rounds, and a ratio is
// the median of the per-round ratios (the two runs of a round share the
// machine's state), with the interquartile range of those ratios as its
// spread. The process pins itself to one CPU of its own affinity mask.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { isDeepStrictEqual } = require('node:util');

const args = process.argv.slice(2);
const quick = args.includes('--quick');
const asJson = args.includes('--json');
const buildDir = path.resolve(args.find((a) => !a.startsWith('--')) || path.join(__dirname, '..', 'build'));

// One CPU out of those the process may run on (the last of them), so that a
// run under a restricted mask stays inside it.
function allowedCpus() {
  const status = fs.readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(.+)$/m);
  if (!status) return [];
  return status[1].split(',').flatMap((part) => {
    const [a, b = a] = part.split('-').map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
}
if (!process.env.VANTRI_BENCH_CPU && process.platform === 'linux' && spawnSync('taskset', ['--version']).status === 0) {
  const cpu = allowedCpus().pop();
  if (cpu !== undefined) {
    const r = spawnSync('taskset', ['-c', String(cpu), process.execPath, __filename, ...args],
      { stdio: 'inherit', env: { ...process.env, VANTRI_BENCH_CPU: String(cpu) } });
    process.exit(r.status === null ? 1 : r.status);
  }
}

process.env.VANTRI_BUILD_DIR = buildDir;
const ours = require('../lib/advertising');
const js = require('./js_advertising');
const { BatteryService, TemperatureService, UrlService } = require('../lib/index');

// --- The corpus ----------------------------------------------------------------

let seed = 0x5eed;
const rand = (n) => {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  return (seed >>> 8) % n;
};
const pick = (list) => list[rand(list.length)];
const hex2 = (n) => n.toString(16).padStart(2, '0').toUpperCase();
// Random static addresses: the top two bits set.
const mac = () => [0xc0 | rand(64), ...Array.from({ length: 5 }, () => rand(256))].map(hex2).join(':');
const NAMES = ['vantri', 'Kitchen', 'beacon-07', 'Thermo', 'Garage door', 'Büro', 'Sensor 3', 'tag'];
const URLS = ['https://abc.com', 'https://x.io/ab', 'https://www.example.com/', 'http://vantri.org', 'https://go.gl/q',
  'https://a.co/b'];

function beacon() {
  const kind = rand(5);
  const fields = { macAddress: mac() };
  if (kind === 0) {
    const battery = new BatteryService();
    battery.data = rand(101);
    Object.assign(fields, { flags: 0x06, services: [battery] });
    if (rand(2)) fields.shortName = pick(NAMES).slice(0, 8);
  } else if (kind === 1) {
    const thermometer = new TemperatureService();
    thermometer.data = (rand(8000) - 2000) / 100;
    Object.assign(fields, { flags: 0x06, services: [thermometer] });
    if (rand(2)) fields.txPower = rand(40) - 30;
  } else if (kind === 2) {
    const url = new UrlService();
    url.data = pick(URLS);
    Object.assign(fields, { serviceUuids: [0xfeaa], services: [url] });
    if (ours.dataLeft({ ...fields, flags: 6 }) >= 0) fields.flags = 0x06;
  } else if (kind === 3) {
    Object.assign(fields, { flags: 0x06, completeName: pick(NAMES), txPower: rand(20) - 20 });
  } else {
    const data = Buffer.from(Array.from({ length: 1 + rand(10) }, () => rand(256)));
    Object.assign(fields, { manufacturerData: { companyId: rand(0x10000), data } });
    if (rand(2)) fields.shortName = pick(NAMES).slice(0, 4);
  }
  return fields;
}

const N = 1000;
const fields = Array.from({ length: N }, beacon);
const dataFields = fields.map(({ macAddress, ...rest }) => rest);
const pdus = fields.map((f) => ours.advertisingPdu(f));
const channels = pdus.map((_, i) => 37 + (i % 3));
const frames = pdus.map((p, i) => ours.radioFrame(p, channels[i]));
const indices = channels.map((c) => c - 37 + rand(3) * 10);
const target = Buffer.alloc(32);
const targetJs = Buffer.alloc(32);

// The floor of a crossing: a native function that only fetches its
// arguments (bench/floor/floor.c, built with -DVANTRI_BUILD_BENCH=ON), called
// with as many byte views and numbers as the entry passes.
let floor = null;
try {
  floor = require(path.join(buildDir, 'floor.node'));
} catch {
  floor = null;
}
const s4k = new Uint8Array(4096);
const bare = (argc) => floor && floor[`floorA${Math.min(argc, 3)}`];

// name, the calls, and the bare crossing the entry makes for one
const cases = [
  ['parsePdu', (f) => (i) => f(pdus[i]), (b) => (i) => b(pdus[i], s4k)],
  ['parseRadioFrame', (f) => (i) => f(frames[i], channels[i]), (b) => (i) => b(frames[i], channels[i], s4k)],
  ['readRadioFrame', (f) => (i) => f(frames[i], channels[i]), (b) => (i) => b(frames[i], channels[i], s4k)],
  ['advertisingPdu', (f) => (i) => f(fields[i]), (b) => (i) => b(s4k, fields[i].macAddress, true)],
  ['advertisingData', (f) => (i) => f(dataFields[i]), (b) => (i) => b(s4k, 6, true)],
  ['dataLeft', (f) => (i) => f(dataFields[i]), (b) => (i) => b(s4k, 6, true)],
  ['radioFrame', (f) => (i) => f(pdus[i], channels[i]), (b) => (i) => b(pdus[i], channels[i], s4k)],
  ['radioFrame, target', (f, t) => (i) => f(pdus[i], channels[i], t), (b) => (i) => b(pdus[i], channels[i], target)],
  ['crc24', (f) => (i) => f(pdus[i]), (b) => (i) => b(pdus[i], s4k)],
  ['whiten', (f) => (i) => f(pdus[i], indices[i]), (b) => (i) => b(pdus[i], indices[i], s4k)],
];
const fnName = (name) => name.split(',')[0];

// Equal results first, on every PDU of the corpus.
for (const [name, call] of cases) {
  const a = call(ours[fnName(name)], target);
  const b = call(js[fnName(name)], targetJs);
  for (let i = 0; i < N; i++) {
    const x = a(i);
    const y = b(i);
    if (!isDeepStrictEqual(x, y) || !isDeepStrictEqual(target, targetJs)) {
      throw new Error(`${name} differs from its plain version on PDU ${i} (${pdus[i].toString('hex')})`);
    }
  }
}

// --- Timing --------------------------------------------------------------------

const TARGET_MS = quick ? 10 : 25;
const RUNS = quick ? 7 : 21;
let sink = 0;

// Each side gets a loop compiled from its own source text, so the two never
// share feedback at a call site.
function loop(call, tag) {
  // eslint-disable-next-line no-new-func
  return new Function('call', 'n', `/* ${tag} */ let r; for (let k = 0; k < n; k++) for (let i = 0; i < ${N}; i++) r = call(i); return r;`)
    .bind(null, call);
}
function timeOnce(run, reps) {
  const t0 = process.hrtime.bigint();
  const r = run(reps);
  const ns = Number(process.hrtime.bigint() - t0);
  sink ^= r === null ? 1 : typeof r === 'number' ? r : 2;
  return ns / (reps * N);
}
const median = (xs) => {
  const s = [...xs].sort((p, q) => p - q);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const quantile = (xs, q) => {
  const s = [...xs].sort((p, r) => p - r);
  const at = (s.length - 1) * q;
  return s[Math.floor(at)] + (s[Math.ceil(at)] - s[Math.floor(at)]) * (at - Math.floor(at));
};

const results = [];
for (const [name, call, crossing] of cases) {
  const native = loop(call(ours[fnName(name)], target), `native ${name}`);
  const plain = loop(call(js[fnName(name)], targetJs), `plain ${name}`);
  const boundary = floor ? loop(crossing(bare(3)), `floor ${name}`) : null;
  for (let w = 0; w < 3; w++) {
    native(20);
    plain(20);
    if (boundary) boundary(20);
  }
  // Repetitions of the corpus that make a run last about TARGET_MS.
  const per = timeOnce(native, 10);
  const reps = Math.max(1, Math.round((TARGET_MS * 1e6) / (per * N)));
  const ns = { native: [], plain: [], floor: [] };
  const ratios = [];
  const runs = { native, plain, floor: boundary };
  const sides = boundary ? ['native', 'plain', 'floor'] : ['native', 'plain'];
  for (let round = 0; round < RUNS; round++) {
    const t = {};
    // The order turns by round, so that no side always runs first.
    for (let k = 0; k < sides.length; k++) {
      const side = sides[(k + round) % sides.length];
      t[side] = timeOnce(runs[side], reps);
    }
    for (const side of sides) ns[side].push(t[side]);
    ratios.push(t.native / t.plain);
  }
  results.push({
    name, native: median(ns.native), plain: median(ns.plain), floor: boundary ? median(ns.floor) : null,
    ratio: median(ratios), q1: quantile(ratios, 0.25), q3: quantile(ratios, 0.75),
  });
}

if (asJson) {
  console.log(JSON.stringify({ cpu: process.env.VANTRI_BENCH_CPU ?? null, runs: RUNS, corpus: N, results, sink }));
} else {
  console.log(`vantri/advertising against plain JavaScript, ${N} PDUs, ${RUNS} rounds` +
    `${process.env.VANTRI_BENCH_CPU ? `, pinned to CPU ${process.env.VANTRI_BENCH_CPU}` : ''}:\n`);
  console.log('| Function | vantri (ns) | plain JS (ns) | ratio (median) | interquartile range | bare crossing (ns) |');
  console.log('|---|---:|---:|---:|---|---:|');
  for (const r of results) {
    console.log(`| \`${r.name}\` | ${r.native.toFixed(0)} | ${r.plain.toFixed(0)} | ${r.ratio.toFixed(2)} | ` +
      `${r.q1.toFixed(2)}–${r.q3.toFixed(2)} | ${r.floor === null ? '–' : r.floor.toFixed(0)} |`);
  }
  if (sink === 0.5) console.log(sink);
}
