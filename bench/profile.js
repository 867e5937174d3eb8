'use strict';
// A fixed workload for instruction-count profiling under callgrind: each
// member is called CALLS times on the module's object and on the floor's, so
// that the inclusive cost of each native callback divided by CALLS is its
// instruction count per call.
//   valgrind --tool=callgrind node bench/profile.js BUILD_DIR [CALLS]
const path = require('node:path');

const buildDir = path.resolve(process.argv[2]);
const CALLS = Number(process.argv[3] || 20000);
const R = require(path.join(buildDir, 'vantri.node'));
const F = require(path.join(buildDir, 'floor.node'));

const buf = Buffer.from([1, 2, 3, 4, 5]);
const text = 'https://www.example.com/';
const work = {
  channelGet: (o) => { let r; for (let i = 0; i < CALLS; i++) r = o.channel; return r; },
  channelSet: (o) => { for (let i = 0; i < CALLS; i++) o.channel = i & 127; },
  paLevelSet: (o) => { for (let i = 0; i < CALLS; i++) o.paLevel = i & 3; },
  setAutoRetries: (o) => { for (let i = 0; i < CALLS; i++) o.setAutoRetries(i & 15, (i >> 4) & 15); },
  setRxAddress: (o) => { for (let i = 0; i < CALLS; i++) o.setRxAddress(1, buf); },
  getRxAddress: (o) => { let r; for (let i = 0; i < CALLS; i++) r = o.getRxAddress(1); return r; },
  txAddressGet: (o) => { let r; for (let i = 0; i < CALLS; i++) r = o.txAddress; return r; },
};
const url = {
  urlSet: (o) => { for (let i = 0; i < CALLS; i++) o.data = text; },
  urlGet: (o) => { let r; for (let i = 0; i < CALLS; i++) r = o.data; return r; },
};
const make = {
  construct: (C) => { let r; for (let i = 0; i < CALLS; i++) r = new C(); return r; },
  fromNative: (f) => { let r; for (let i = 0; i < CALLS; i++) r = f(); return r; },
};

// Separate closures per target so the two never share feedback (identical
// source texts would share it through V8's compilation cache).
let clones = 0;
const clone = (fn) => new Function('CALLS', 'buf', 'text', `/* ${clones++} */ return (${fn.toString()})`)(CALLS, buf, text);
const ours = new R.RadioConfig();
const floorB = new F.FloorB();
for (const fn of Object.values(work)) {
  clone(fn)(ours);
  clone(fn)(floorB);
}
const u = new R.UrlService();
const fu = new F.FloorBUrl();
for (const fn of Object.values(url)) {
  clone(fn)(u);
  clone(fn)(fu);
}
// The first class wrapped in a process pays the host's first-use growth
// (several hundred instructions per napi_wrap): a throwaway class takes it.
clone(make.construct)(F.FloorBBattery);
clone(make.construct)(R.RadioConfig);
clone(make.construct)(F.FloorB);
clone(make.construct)(R.UrlService);
clone(make.construct)(F.FloorBUrl);
clone(make.fromNative)(R.bleConfig);
clone(make.fromNative)(F.floorBBleConfig);
