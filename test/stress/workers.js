'use strict';
// Eight worker threads load the module at once, use every class and end;
// twenty rounds in one process, while the main thread keeps using the module.
// Workers end in three ways: returning normally, calling process.exit in the
// middle of their work, and being terminated from outside while busy, so that
// environments go away with live records in them.
//
// Fails on a crash, on a worker error, or when resident memory keeps growing
// from round to round (a per-environment leak).
//   node test/stress/workers.js
//   VANTRI_WORKER_ROUNDS, VANTRI_WORKER_COUNT override 20 and 8.
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const assert = require('node:assert/strict');
const { vantri, testAddon } = require('../support/vantri');

// One pass over every class; returns a digest so the work cannot be skipped.
function useEveryClass(payloads) {
  const { RadioConfig, BatteryService, TemperatureService, UrlService, BlePayload, bleConfig, PaLevel } = vantri;
  const cfg = new RadioConfig();
  cfg.channel = 200;
  cfg.paLevel = PaLevel.Low;
  cfg.setRxAddress(2, Buffer.from([0xaa, 0xbb]));
  cfg.txAddress = Buffer.from([1, 2, 3]);
  cfg.setAutoRetries(3, 9);
  try { cfg.crcLength = 9; } catch (e) { assert.equal(e.code, 'InvalidArg'); }
  const ble = bleConfig();
  assert.ok(ble instanceof RadioConfig, "bleConfig() is not an instance of this environment's RadioConfig");
  const battery = new BatteryService();
  battery.data = 85;
  const temperature = new TemperatureService();
  temperature.data = 21.5;
  const url = new UrlService();
  url.data = 'https://www.example.com/';
  try { new BlePayload(); } catch (e) { assert.equal(e.code, undefined); }
  let digest = cfg.channel + cfg.getRxAddress(2)[0] + ble.txAddress[0] + battery.buffer[4] + temperature.buffer[4] +
    url.buffer.length + url.data.length;
  if (payloads) {
    const p = payloads.makePayload({
      macAddress: Buffer.from([1, 2, 3, 4, 5, 6]), shortName: 'w', txPower: -20, batteryCharge: 50, temperature: 20,
      url: 'http://a.com',
    });
    digest += p.macAddress.length + p.batteryCharge.data + p.temperature.buffer[4] + p.url.data.length + p.txPower +
      p.shortName.length;
  }
  return digest;
}

function loadPayloads() {
  try {
    return testAddon();
  } catch {
    return null; // built without the test-only addon
  }
}

if (!isMainThread) {
  const payloads = loadPayloads();
  const { mode, iterations } = workerData;
  let digest = 0;
  for (let i = 0; i < iterations; i++) {
    digest += useEveryClass(payloads);
    if (mode === 'exit' && i === iterations >> 1) process.exit(0);
  }
  if (mode === 'busy') {
    parentPort.postMessage({ busy: true });
    for (;;) digest += useEveryClass(payloads); // until terminated
  }
  parentPort.postMessage({ digest });
} else {
  const rounds = Number(process.env.VANTRI_WORKER_ROUNDS || 20);
  const count = Number(process.env.VANTRI_WORKER_COUNT || 8);
  const iterations = 300;
  const modes = ['return', 'exit', 'busy'];
  const mb = (n) => (n / 2 ** 20).toFixed(1);
  const payloads = loadPayloads();

  function runWorker(index) {
    const mode = modes[index % modes.length];
    return new Promise((resolve, reject) => {
      const w = new Worker(__filename, { workerData: { mode, iterations } });
      w.on('message', (m) => {
        if (m.busy) setTimeout(() => w.terminate(), 5);
      });
      w.on('error', reject);
      w.on('exit', (code) => {
        // A terminated worker exits with 1; the others must exit cleanly.
        if (mode !== 'busy' && code !== 0) reject(new Error(`worker ${index} (${mode}) exited with ${code}`));
        else resolve();
      });
    });
  }

  (async () => {
    const rss = [];
    for (let round = 0; round < rounds; round++) {
      const all = Array.from({ length: count }, (_, i) => runWorker(i));
      // The main thread keeps using the module while the workers load it.
      let busy = true;
      const mainLoad = (async () => {
        while (busy) {
          useEveryClass(payloads);
          await new Promise(setImmediate);
        }
      })();
      await Promise.all(all);
      busy = false;
      await mainLoad;
      if (global.gc) global.gc();
      rss.push(process.memoryUsage().rss);
      console.log(`round ${String(round + 1).padStart(2)}: rss ${mb(rss[round])} MB`);
    }
    // Allocators keep some memory after the first rounds; after that an
    // environment must leave nothing behind. The bound is generous: a real
    // leak of per-environment state grows by far more over the rounds.
    if (rss.length >= 6) {
      const settled = Math.max(...rss.slice(2, 5));
      const last = rss[rss.length - 1];
      const bound = 64 * 2 ** 20;
      console.log(`settled at ${mb(settled)} MB after round 5, ended at ${mb(last)} MB (bound +${mb(bound)} MB)`);
      assert.ok(last - settled < bound, `resident memory grew by ${mb(last - settled)} MB across the rounds`);
    }
    console.log(`workers: ${rounds} rounds of ${count} workers, no crash`);
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
