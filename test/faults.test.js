'use strict';
// Host failures that Node.js never shows on its own, injected into a test
// build of the module (VANTRI_TEST_FAULTS names the host calls that fail).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { addonFile } = require('./support/addons');

const faulty = addonFile('vantri_test_faults');

// Runs `body` (the text of a function of the loaded module's exports) in a
// child whose module fails as `faults` says; gives what the child printed.
function inChild(faults, body) {
  const script = `
    const m = { exports: {} };
    let thrown = null;
    try { process.dlopen(m, ${JSON.stringify(faulty)}); } catch (e) { thrown = { message: e.message, code: e.code }; }
    const result = (${body})(m.exports, thrown);
    process.stdout.write(JSON.stringify(result));`;
  const r = spawnSync(process.execPath, ['-e', script], {
    env: { ...process.env, VANTRI_TEST_FAULTS: faults }, encoding: 'utf8',
  });
  return { ...r, result: r.status === 0 ? JSON.parse(r.stdout) : null };
}

const ALL = ['PaLevel', 'DataRate', 'CrcLength', 'FifoState', 'bleConfig', 'TemperatureService', 'BlePayload',
  'BatteryService', 'UrlService', 'RadioConfig'];

test('registration goes on past failures and throws the first one at the end', () => {
  const cases = [
    // faults                                     first failure thrown                               missing
    ['define_class=TemperatureService', ['Failed to register class `TemperatureService`', 'GenericFailure'], ['TemperatureService']],
    ['export=DataRate,define_class=UrlService', ['Failed to register export `DataRate`', 'GenericFailure'], ['DataRate', 'UrlService']],
  ];
  for (const [faults, [message, code], missing] of cases) {
    const { result, stderr } = inChild(faults, `(exports, thrown) => ({
      thrown, keys: Object.keys(exports), works: new exports.RadioConfig().channel })`);
    assert.ok(result, stderr);
    assert.deepEqual(result.thrown, { message, code }, faults);
    assert.deepEqual(result.keys, ALL.filter((k) => !missing.includes(k)), `${faults}: the rest is registered in order`);
    assert.equal(result.works, 76, `${faults}: the registered classes work`);
  }
});

test('an error object that cannot be made is still thrown, with its code', () => {
  const { result, stderr } = inChild('create_error', `(exports) => {
    try { new exports.RadioConfig().channel = 300; return 'no exception'; }
    catch (e) { return { message: e.message, code: e.code, isError: e instanceof Error }; } }`);
  assert.deepEqual(result, { message: 'Failed to convert u32 to u8', code: 'GenericFailure', isError: true }, stderr);
});

test('an error that cannot be thrown at all ends the process instead of passing for success', () => {
  const r = inChild('create_error,throw_error', `(exports) => { new exports.RadioConfig().channel = 300; return 'returned'; }`);
  assert.notEqual(r.status, 0);
  assert.equal(r.stdout, '', 'the call never returned');
  assert.match(r.stderr, /An error could not be thrown/);
});
