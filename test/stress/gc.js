'use strict';
// Garbage collection: per round, a million objects of each class are made and
// dropped, and a million Buffer results (service bytes, addresses, payload
// fields) are read and dropped. If finalizers free the records and the result
// bytes, resident memory levels off after the first rounds; a leak of even a
// few bytes per object shows as steady growth of megabytes per round.
//   node --expose-gc test/stress/gc.js
//   VANTRI_GC_COUNT (objects per kind and round, default 1e6), VANTRI_GC_ROUNDS (default 4)
const assert = require('node:assert/strict');
const { vantri, testAddon } = require('../support/vantri');

if (typeof global.gc !== 'function') {
  console.error('gc.js needs node --expose-gc');
  process.exit(2);
}

const count = Number(process.env.VANTRI_GC_COUNT || 1e6);
const rounds = Number(process.env.VANTRI_GC_ROUNDS || 4);
const batch = 10_000;
const mb = (n) => (n / 2 ** 20).toFixed(1);
const { RadioConfig, BatteryService, TemperatureService, UrlService, bleConfig } = vantri;
const { makePayload } = testAddon();

const cfg = new RadioConfig();
const url = Object.assign(new UrlService(), { data: 'https://www.example.com/' });
const payload = makePayload({
  macAddress: Buffer.from([1, 2, 3, 4, 5, 6]), shortName: 'gc', txPower: -20, batteryCharge: 1, temperature: 2,
  url: 'http://a.com',
});

// Each kind makes one object or one result per call, alternating between the
// two ways objects come to be (a script constructor, or native code attaching
// a record: bleConfig and the payload getters); the sum keeps the work from
// being optimised away.
const kinds = {
  RadioConfig: (i) => (i & 1 ? new RadioConfig() : bleConfig()).channel,
  BatteryService: (i) => (i & 1 ? Object.assign(new BatteryService(), { data: i & 0xff }) : payload.batteryCharge).data,
  TemperatureService: (i) => (i & 1 ? Object.assign(new TemperatureService(), { data: i & 0xff }) : payload.temperature).data,
  UrlService: (i) => (i & 1 ? Object.assign(new UrlService(), { data: 'http://x.org' }) : payload.url).paLevel,
  BlePayload: (i) => makePayload({ macAddress: Buffer.from([i & 0xff]), shortName: 'p' }).shortName.length,
  'buffer reads': (i) => (i & 1 ? url.buffer : payload.macAddress).length,
  'address reads': (i) => (i & 1 ? cfg.getRxAddress(i & 7) : cfg.txAddress)[0],
};

// Finalizers run on the event loop after a collection, so yield, collect, yield.
const settle = async () => {
  for (let i = 0; i < 3; i++) {
    global.gc();
    await new Promise(setImmediate);
  }
};

(async () => {
  const rss = [];
  let sink = 0;
  for (let round = 0; round < rounds; round++) {
    const started = Date.now();
    for (const make of Object.values(kinds)) {
      for (let done = 0; done < count; done += batch) {
        for (let i = done; i < done + batch && i < count; i++) sink += make(i);
        await new Promise(setImmediate);
      }
      await settle();
    }
    rss.push(process.memoryUsage().rss);
    console.log(`round ${round + 1}: rss ${mb(rss[round])} MB (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  }
  assert.ok(Number.isFinite(sink));
  if (rss.length >= 3) {
    // The first round grows the heaps to their working size; later rounds
    // must stay level with it. Unfreed records or result bytes of one kind
    // alone would add tens of megabytes per round.
    const growth = rss[rss.length - 1] - rss[0];
    const bound = 24 * 2 ** 20;
    console.log(`growth since round 1: ${mb(growth)} MB (bound ${mb(bound)} MB)`);
    assert.ok(growth < bound, `resident memory kept growing: ${rss.map(mb).join(', ')} MB`);
  }
  console.log(`gc: ${rounds} rounds of ${count} per kind, memory level`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
