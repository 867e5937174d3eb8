'use strict';
// A small workload that passes through every class, every conversion and the
// error paths, for memory checkers that make node slow (valgrind): each
// iteration touches every accessor and method at least once, with valid and
// refused values, wrong receivers and script exceptions thrown from inside a
// conversion. Prints a digest; exits non-zero if an unexpected error appears.
//   node test/stress/representative.js [iterations, default 2000]
const assert = require('node:assert/strict');
const { vantri, testAddon } = require('../support/vantri');

const iterations = Number(process.argv[2] || 2000);
const { RadioConfig, BatteryService, TemperatureService, UrlService, BlePayload, bleConfig, PaLevel, DataRate,
  CrcLength } = vantri;
const { makePayload } = testAddon();

const thrown = new Error('from toJSON');
const refusals = [
  // [what, expected code or the exact value thrown]
  [(c) => { c.channel = 256; }, 'GenericFailure'],
  [(c) => { c.channel = '5'; }, 'NumberExpected'],
  [(c) => { c.paLevel = 4; }, 'InvalidArg'],
  [(c) => { c.crcLength = 'x'; }, 'NumberExpected'],
  [(c) => c.setAutoRetries(300, 1), 'GenericFailure'],
  [(c) => c.setRxAddress(1), 'InvalidArg'],
  [(c) => c.setRxAddress(1, 'not a buffer'), 'InvalidArg'],
  [(c) => { c.txAddress = {}; }, 'InvalidArg'],
  [() => Object.getOwnPropertyDescriptor(RadioConfig.prototype, 'channel').get.call({}), 'InvalidArg'],
  [() => Object.getOwnPropertyDescriptor(BatteryService.prototype, 'data').get.call(new RadioConfig()), 'InvalidArg'],
  [() => RadioConfig.call({}), 'InvalidArg'],
  [() => { new UrlService().data = 5; }, 'StringExpected'],
  [() => { new UrlService().data = { a: 1, b: [2] }; }, 'StringExpected'],
  [() => { new UrlService().data = function named() {}; }, 'StringExpected'],
  [() => { new UrlService().data = { toJSON() { throw thrown; } }; }, thrown],
  [() => { new UrlService().data = 1n; }, 'StringExpected'],
  [() => { new UrlService().paLevel = 128; }, 'GenericFailure'],
  [() => { new BatteryService().data = -1; }, 'GenericFailure'],
  [() => { new TemperatureService().data = '21'; }, 'NumberExpected'],
];
const cyclic = {};
cyclic.self = cyclic;

let digest = 0;
for (let n = 0; n < iterations; n++) {
  const c = n & 1 ? new RadioConfig() : bleConfig();
  c.channel = n & 0xff;
  c.payloadLength = n & 0x3f;
  c.addressLength = n & 7;
  c.autoAck = n & 0xff;
  c.crcLength = n % 3;
  c.dataRate = n % 3;
  c.paLevel = n % 4;
  c.lnaEnable = n & 2;
  c.dynamicPayloads = n & 4;
  c.ackPayloads = n & 8;
  c.askNoAck = n & 16;
  c.rxDr = n & 32;
  c.txDs = n & 64;
  c.txDf = n & 128;
  c.setAutoRetries(n & 31, (n >> 2) & 31);
  c.setRxAddress(n & 7, Buffer.from([n & 0xff, 2, 3, 4, 5, 6, 7].slice(0, 1 + (n % 7))));
  c.txAddress = Buffer.from([9, 8, 7]);
  c.closeRxPipe((n >> 3) & 15);
  digest += c.channel + c.payloadLength + c.addressLength + c.autoAck + c.crcLength + c.dataRate + c.paLevel +
    c.autoRetryCount + c.autoRetryDelay + Number(c.lnaEnable) + Number(c.dynamicPayloads) + Number(c.ackPayloads) +
    Number(c.askNoAck) + Number(c.rxDr) + Number(c.txDs) + Number(c.txDf) + c.getRxAddress(n % 10)[0] +
    c.txAddress[4] + Number(c.isRxPipeEnabled(n % 10));

  const battery = new BatteryService();
  battery.data = n & 0xff;
  const temperature = new TemperatureService();
  temperature.data = (n % 5000) / 7 - 100;
  const url = new UrlService();
  url.data = ['https://www.example.com/', 'http://a.comet', '\u00e9.com/x', 'x'.repeat(n % 13), ''][n % 5];
  url.paLevel = (n % 256) - 128;
  digest += battery.data + battery.buffer.length + temperature.data + temperature.buffer[4] + url.data.length +
    url.buffer.length + url.paLevel;

  const p = makePayload(n & 1
    ? { macAddress: Buffer.from([1, 2, 3, 4, 5, 6]), shortName: `n${n}`, txPower: -20, batteryCharge: n & 0xff,
      temperature: 21.5, url: 'https://www.example.com/' }
    : { macAddress: Buffer.alloc(0) });
  digest += p.macAddress.length + (p.shortName ?? '').length + (p.txPower ?? 0) + (p.batteryCharge?.data ?? 0) +
    (p.temperature?.data ?? 0) + (p.url?.buffer.length ?? 0);

  const [attempt, expected] = refusals[n % refusals.length];
  try {
    attempt(c);
    assert.fail('no error');
  } catch (e) {
    if (typeof expected === 'string') assert.equal(e.code, expected, e.message);
    else assert.equal(e, expected);
  }
  try {
    url.data = cyclic;
    assert.fail('no error');
  } catch (e) {
    assert.ok(e instanceof TypeError, 'a cyclic object gives the TypeError of JSON.stringify');
  }
  try {
    new BlePayload();
  } catch (e) {
    assert.equal(e.code, undefined);
  }
}
assert.ok(Number.isFinite(digest));
assert.equal(PaLevel.Max + DataRate.Kbps250 + CrcLength.Bit16, 7);
console.log(`representative: ${iterations} iterations, digest ${digest.toFixed(3)}`);
