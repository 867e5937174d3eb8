'use strict';
// Memory a synchronous loop of result-Buffer reads leaves resident, before the
// loop yields (external Buffers' finalizers wait for that). One process per
// figure, run by bench/run.js as
//   node --expose-gc bench/held.js BUILD_DIR WHAT COUNT [SIZE]
// and prints one JSON document: resident growth over the loop, and what is
// still resident once the event loop has turned and memory was collected.
const path = require('node:path');

const [buildDir, what, countText, sizeText] = process.argv.slice(2);
const R = require(path.join(path.resolve(buildDir), 'vantri.node'));
const F = require(path.join(path.resolve(buildDir), 'floor.node'));
const count = Number(countText);
const size = Number(sizeText || 0);

const url = (C) => Object.assign(new C(), { data: 'https://www.example.com/' });
const readers = {
  'txAddress': () => { const o = new R.RadioConfig(); return () => o.txAddress; },
  'floor txAddress': () => { const o = new F.FloorB(); return () => o.txAddress; },
  'getRxAddress(1)': () => { const o = new R.RadioConfig(); return () => o.getRxAddress(1); },
  'floor getRxAddress(1)': () => { const o = new F.FloorB(); return () => o.getRxAddress(1); },
  'temp.buffer': () => { const o = new R.TemperatureService(); return () => o.buffer; },
  'floor temp.buffer': () => { const o = new F.FloorBTemperature(); return () => o.buffer; },
  'battery.buffer': () => { const o = new R.BatteryService(); return () => o.buffer; },
  'floor battery.buffer': () => { const o = new F.FloorBBattery(); return () => o.buffer; },
  'url.buffer': () => { const o = url(R.UrlService); return () => o.buffer; },
  'floor url.buffer': () => { const o = url(F.FloorBUrl); return () => o.buffer; },
  'copy': () => () => F.copyBuffer(size),
  'external': () => () => F.externalBuffer(size),
};
const read = readers[what]();
const turn = () => new Promise((resolve) => setImmediate(resolve));
const loop = new Function('read', 'n', `/* ${what} */ let r, s = 0; for (let i = 0; i < n; i++) { r = read(); s += r.length; } return s;`);

(async () => {
  let sink = loop(read, Math.min(count, 20000));
  for (let k = 0; k < 3; k++) {
    gc();
    await turn();
  }
  const before = process.memoryUsage().rss;
  sink += loop(read, count);
  const after = process.memoryUsage().rss;
  for (let k = 0; k < 3; k++) {
    await turn();
    gc();
  }
  const settled = process.memoryUsage().rss;
  process.stdout.write(JSON.stringify({ what, count, size, held: after - before, settled: settled - before, sink }) + '\n');
})();
