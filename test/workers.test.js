'use strict';
// Each environment (main thread, every worker) gets its own module: its own
// enumeration objects, classes and constructor table.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');
const { vantri, addonPath } = require('./support/vantri');
const { snapshot, DEFAULTS, BLE_PROFILE } = require('./fixtures/radio/helpers');
const exercise = require('./fixtures/radio/workload');

const { PaLevel, RadioConfig, bleConfig } = vantri;
const WORKER = path.join(__dirname, 'fixtures', 'radio', 'worker.js');
const EXPORT_NAMES = Object.keys(vantri);

// Starts a worker and resolves with its first report; `run` then lets it work
// and resolves with its exit code.
async function startWorker(load = 'support') {
  const worker = new Worker(WORKER, { workerData: { load, addonPath } });
  const failed = once(worker, 'error').then(([e]) => { throw e; });
  const exited = once(worker, 'exit').then(([code]) => code);
  const [report] = await Promise.race([once(worker, 'message'), failed]);
  const run = async (iterations) => {
    worker.postMessage({ iterations });
    const [done] = await Promise.race([once(worker, 'message'), failed]);
    assert.deepEqual(done, { done: true });
    return Promise.race([exited, failed]);
  };
  return { worker, report, run, exited };
}

test("a worker's module is its own", async () => {
  PaLevel.fromMain = 1;
  RadioConfig.fromMain = 1;
  try {
    const { report, run } = await startWorker();
    assert.deepEqual(report.keys, EXPORT_NAMES);
    assert.equal(report.bleIsOwnRadioConfig, true, "bleConfig() in the worker makes the worker's RadioConfig");
    assert.equal(report.sawMainMarks, false, "the worker does not see the main thread's objects");
    assert.equal(report.paLevelMax, 'changed by worker');
    assert.equal(PaLevel.Max, 3, "the worker's change stays in the worker");
    assert.equal(await run(10), 0, 'clean exit');
  } finally {
    delete PaLevel.fromMain;
    delete RadioConfig.fromMain;
  }
  // The worker's registration and teardown left this environment's module alone.
  const ble = bleConfig();
  assert.ok(ble instanceof RadioConfig);
  assert.deepEqual(snapshot(ble), BLE_PROFILE);
  assert.deepEqual(snapshot(new RadioConfig()), DEFAULTS);
});

test('the entry point returns the exports object it was given', async () => {
  const { report, run } = await startWorker('dlopen');
  assert.equal(report.exportsKept, true);
  assert.deepEqual(report.keys, EXPORT_NAMES);
  assert.equal(report.bleIsOwnRadioConfig, true);
  assert.equal(await run(10), 0);
});

test('several workers and the main thread at once', async () => {
  const iterations = 500;
  const workers = await Promise.all([1, 2, 3, 4].map(() => startWorker()));
  // All have loaded; now everyone works at the same time.
  const codes = Promise.all(workers.map((w) => w.run(iterations)));
  exercise(vantri, iterations);
  assert.deepEqual(await codes, [0, 0, 0, 0]);
  exercise(vantri, 10);
});

test('a worker terminated while it works leaves the main thread working', async () => {
  const { worker, exited } = await startWorker();
  worker.postMessage({ iterations: 1e6 });
  await worker.terminate();
  assert.equal(await exited, 1, 'terminated');
  exercise(vantri, 10);
});
