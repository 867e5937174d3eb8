'use strict';
// Native heap per live object, and heap allocations per call on the success
// path. Run by bench/run.js as
//   LD_PRELOAD=BUILD_DIR/libbench_malloc_count.so \
//     node --expose-gc --single-threaded bench/memory.js BUILD_DIR
// and prints one JSON document on stdout.
//
// Method (memory): the preloaded shim counts the live chunk bytes
// (malloc_usable_size, so allocator rounding is included) of the script's
// thread. For each class: make WARM objects and keep them (first-use costs:
// maps, code, handle blocks), collect, read the counter; make N more objects
// and keep them in a preallocated array; collect twice and wait for
// finalizers, read the counter again. The difference divided by N is the
// native bytes one live object costs beyond its JavaScript object (the JS
// heap is mapped pages, not malloc). A histogram of requested sizes over the
// same window names the allocations: the record (with its class header), and
// the host's bookkeeping for napi_wrap, which the floors pay too. Each figure
// is the median of three such measurements, after one thrown-away pass.
//
// Method (allocations): each member is called WARM times, then the shim's
// malloc-family call counter is read around CALLS more calls. With
// --single-threaded the host compiles and collects on this thread, so a stray
// allocation of its own shows as a fraction far below one per call; the floor
// (b) runs the same loop as the reference.
const path = require('node:path');

const buildDir = path.resolve(process.argv[2]);
const R = require(path.join(buildDir, 'vantri.node'));
const F = require(path.join(buildDir, 'floor.node'));
let P = null;
try {
  P = require(path.join(buildDir, 'vantri_test_payload.node'));
} catch {
  // Built only with the tests; BlePayload is then left out.
}

// The virtual chip through vantri/sim, on this very binary.
process.env.VANTRI_BUILD_DIR = buildDir;
const sim = require('../lib/sim');

if (F.mallocStats() === null) throw new Error('run with LD_PRELOAD of libbench_malloc_count.so');
if (typeof gc !== 'function') throw new Error('run with --expose-gc');

const N = 100000;
const WARM = 2000;
const CALLS = 200000;

const turn = () => new Promise((resolve) => setImmediate(resolve));
async function settle() {
  for (let i = 0; i < 3; i++) {
    gc();
    await turn();
  }
}
const live = () => F.mallocStats()[0];
const calls = () => F.mallocStats()[1];

async function perObject(make) {
  const keep = [];
  for (let i = 0; i < WARM; i++) keep.push(make());
  const objects = new Array(N).fill(null);
  await settle();
  const before = live();
  F.mallocHistogram(true);
  for (let i = 0; i < N; i++) objects[i] = make();
  const histogram = F.mallocHistogram(false);
  await settle();
  const after = live();
  // Allocations made about once per object; rarer ones (handle blocks) are
  // amortised in the byte figure.
  const perEach = histogram.filter(([, count]) => count >= N * 0.9).map(([size, count]) => ({ size, perObject: count / N }));
  const bytes = (after - before) / N;
  if (objects.length !== N || keep.length !== WARM) throw new Error('objects lost');
  return { bytes, allocations: perEach };
}

const payloadFields = {
  macAddress: Buffer.from([1, 2, 3, 4, 5, 6]),
  shortName: 'beacon',
  txPower: -4,
  batteryCharge: 80,
  temperature: 21.5,
  url: 'https://www.example.com/',
};

const classes = [
  { name: 'RadioConfig (new)', record: 34, ours: () => new R.RadioConfig(), b: () => new F.FloorB(), a: () => new F.FloorA() },
  { name: 'RadioConfig (bleConfig())', record: 34, ours: () => R.bleConfig(), b: () => F.floorBBleConfig(), a: () => new F.FloorA() },
  { name: 'BatteryService', record: 5, ours: () => new R.BatteryService(), b: () => new F.FloorBBattery(), a: () => new F.FloorAService() },
  { name: 'TemperatureService', record: 8, ours: () => new R.TemperatureService(), b: () => new F.FloorBTemperature(), a: () => new F.FloorAService() },
  { name: 'UrlService', record: 18, ours: () => new R.UrlService(), b: () => new F.FloorBUrl(), a: () => new F.FloorAService() },
];
// A radio on an air of 100,000: its share of the air's tables included.
const crowd = new sim.VirtualAir();
classes.push({
  name: 'VirtualRadio (attached)',
  record: null,
  ours: () => {
    const r = new sim.VirtualRadio();
    crowd.attach(r);
    return r;
  },
  b: null,
  a: () => new F.FloorA(),
});
if (P) {
  classes.push({
    name: 'BlePayload (all fields)',
    // The record itself: optional service records, a vector and an optional
    // string whose heap parts are measured with it.
    record: null,
    ours: () => P.makePayload(payloadFields),
    b: null,
    a: () => new F.FloorA(),
  });
}

// Members: one call each; `r` keeps results alive only until the next call.
const buf = Buffer.from([1, 2, 3, 4, 5]);
const nop = Buffer.from([0xff, 0xff]);
const into = Buffer.alloc(2);
const members = [
  // Scalar accessors and methods: the goal is no allocation at all.
  { name: 'cfg.channel (get)', scalar: true, ours: new R.RadioConfig(), b: new F.FloorB(), call: (o) => o.channel },
  { name: 'cfg.channel = v', scalar: true, ours: new R.RadioConfig(), b: new F.FloorB(), call: (o, i) => { o.channel = i & 127; } },
  { name: 'cfg.paLevel = v', scalar: true, ours: new R.RadioConfig(), b: new F.FloorB(), call: (o, i) => { o.paLevel = i & 3; } },
  { name: 'cfg.paLevel (get)', scalar: true, ours: new R.RadioConfig(), call: (o) => o.paLevel },
  { name: 'cfg.setAutoRetries(d, c)', scalar: true, ours: new R.RadioConfig(), b: new F.FloorB(), call: (o, i) => o.setAutoRetries(i & 15, 3) },
  { name: 'cfg.lnaEnable = v', scalar: true, ours: new R.RadioConfig(), call: (o, i) => { o.lnaEnable = i & 1; } },
  { name: 'cfg.lnaEnable (get)', scalar: true, ours: new R.RadioConfig(), call: (o) => o.lnaEnable },
  { name: 'cfg.crcLength = v', scalar: true, ours: new R.RadioConfig(), call: (o, i) => { o.crcLength = i % 3; } },
  { name: 'cfg.isRxPipeEnabled(p)', scalar: true, ours: new R.RadioConfig(), call: (o, i) => o.isRxPipeEnabled(i & 7) },
  { name: 'cfg.closeRxPipe(p)', scalar: true, ours: new R.RadioConfig(), call: (o, i) => o.closeRxPipe(i & 7) },
  { name: 'battery.data = v', scalar: true, ours: new R.BatteryService(), call: (o, i) => { o.data = i & 255; } },
  { name: 'temp.data = v', scalar: true, ours: new R.TemperatureService(), b: new F.FloorBTemperature(), call: (o, i) => { o.data = (i & 1023) + 0.5; } },
  { name: 'temp.data (get)', scalar: true, ours: new R.TemperatureService(), call: (o) => o.data },
  { name: 'url.paLevel = v', scalar: true, ours: new R.UrlService(), call: (o, i) => { o.paLevel = (i & 127) - 64; } },
  // Buffer and string members: what the host needs, compared with the floor.
  { name: 'cfg.setRxAddress(1, buf)', ours: new R.RadioConfig(), b: new F.FloorB(), call: (o) => o.setRxAddress(1, buf) },
  { name: 'cfg.txAddress = buf', ours: new R.RadioConfig(), b: new F.FloorB(), call: (o) => { o.txAddress = buf; } },
  { name: 'cfg.getRxAddress(1)', ours: new R.RadioConfig(), b: new F.FloorB(), call: (o) => o.getRxAddress(1) },
  { name: 'cfg.txAddress (get)', ours: new R.RadioConfig(), b: new F.FloorB(), call: (o) => o.txAddress },
  { name: "url.data = 'https://www.example.com/'", ours: new R.UrlService(), b: new F.FloorBUrl(), call: (o) => { o.data = 'https://www.example.com/'; } },
  { name: "url.data = 'http://a.co/x'", ours: new R.UrlService(), b: new F.FloorBUrl(), call: (o) => { o.data = 'http://a.co/x'; } },
  { name: 'url.data (get, 24 chars)', ours: Object.assign(new R.UrlService(), { data: 'https://www.example.com/' }), call: (o) => o.data },
  { name: 'url.data (get, 13 chars)', ours: Object.assign(new R.UrlService(), { data: 'http://a.co/x' }), call: (o) => o.data },
  // The virtual chip: a transaction into the caller's buffer, and `sent` read again unchanged.
  { name: 'vr.transfer(nop)', ours: new sim.VirtualRadio(), call: (o) => o.transfer(nop) },
  { name: 'vr.transfer(nop, into)', ours: new sim.VirtualRadio(), call: (o) => o.transfer(nop, into) },
  { name: 'vr.sent (unchanged)', ours: new sim.VirtualRadio(), call: (o) => o.sent },
];

let sink = 0;
function perCall(m, target) {
  const o = m[target];
  // A source text of its own per target, so the two never share feedback.
  const loop = new Function('o', 'n', 'call', `/* ${m.name} ${target} */ let r; for (let i = 0; i < n; i++) r = call(o, i); return r;`);
  sink ^= Number(loop(o, WARM * 10, m.call)) | 0;
  const before = calls();
  sink ^= Number(loop(o, CALLS, m.call)) | 0;
  return (calls() - before) / CALLS;
}

// The median of REPEAT measurements, the targets alternating.
const REPEAT = 3;
async function measureClass(c) {
  const runs = { ours: [], b: [], a: [] };
  for (let k = 0; k < REPEAT; k++) {
    for (const t of ['ours', 'b', 'a']) {
      if (c[t]) runs[t].push(await perObject(c[t]));
      await settle();
    }
  }
  const pick = (list) => {
    if (list.length === 0) return undefined;
    const sorted = [...list].sort((p, q) => p.bytes - q.bytes);
    return { ...sorted[(sorted.length - 1) >> 1], samples: list.map((r) => r.bytes) };
  };
  return { name: c.name, record: c.record, ours: pick(runs.ours), b: pick(runs.b), a: pick(runs.a) };
}

(async () => {
  // A first pass that is thrown away: the host's one-time growth (remembered
  // sets, handle blocks for this many objects) would otherwise be charged to
  // whichever class came first.
  await perObject(classes[0].b);
  await settle();
  const memory = [];
  for (const c of classes) memory.push(await measureClass(c));
  const allocations = [];
  for (const m of members) {
    const row = { name: m.name, scalar: !!m.scalar, ours: perCall(m, 'ours') };
    if (m.b) row.b = perCall(m, 'b');
    allocations.push(row);
    await settle();
  }
  process.stdout.write(JSON.stringify({ memory, allocations, sink }) + '\n');
})();
