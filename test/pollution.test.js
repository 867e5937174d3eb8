'use strict';
// Options and fields are an object's own properties. Code elsewhere in a
// process may write to Object.prototype (a dependency's bug, or an attack);
// every function that reads an options or fields object must then give the
// same result as before, key by key of what it reads.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { RadioConfig } = require('./support/vantri').vantri;
const adv = require('../lib/advertising');
const registers = require('../lib/registers');

const MAC = 'C0:FF:EE:00:00:01';
const cfg = new RadioConfig();
const images = registers.registerImages(cfg);

// function, its call, and the keys it reads with a value each that would
// change its result were it read.
const rows = [
  ['advertisingPdu', () => adv.advertisingPdu({ macAddress: MAC, shortName: 'ab' }),
    { completeName: 'x', txPower: 4, flags: 6, randomAddress: false, serviceUuids: [0x180F], macAddress: '11:22:33:44:55:66',
      manufacturerData: { companyId: 1 }, services: [Buffer.from('020a00', 'hex')], colour: 'red' }],
  ['advertisingData', () => adv.advertisingData({ shortName: 'ab' }),
    { completeName: 'x', txPower: 4, flags: 6, serviceUuids: [0x180F], manufacturerData: { companyId: 1 } }],
  ['dataLeft', () => adv.dataLeft({ flags: 6 }), { shortName: 'abc', services: [Buffer.from('020a00', 'hex')] }],
  ['manufacturerData', () => adv.advertisingData({ manufacturerData: { companyId: 0x59 } }),
    { data: Buffer.from('ff', 'hex') }],
  ['registerImages', () => registers.registerImages(cfg, {}), { powerUp: true, rxMode: true, unknown: 1 }],
  ['configurationWrites', () => registers.configurationWrites(cfg, {}), { powerUp: true, rxMode: true }],
  ['payloadWrite', () => registers.payloadWrite(Buffer.from('hi'), {}), { noAck: true }],
  ['configFromRegisters', () => registers.registerImages(registers.configFromRegisters({ ...images })),
    { RF_CH: 7, extra: Buffer.alloc(5) }],
];

test('a polluted Object.prototype changes no result', () => {
  for (const [name, call, keys] of rows) {
    const clean = call();
    for (const [key, value] of Object.entries(keys)) {
      Object.prototype[key] = value; // eslint-disable-line no-extend-native
      let polluted;
      try {
        polluted = call();
      } catch (err) {
        polluted = err;
      } finally {
        delete Object.prototype[key];
      }
      assert.deepEqual(polluted, clean, `${name} with Object.prototype.${key}`);
    }
  }
});

test('an inherited field that the object lacks is not a field', () => {
  // A required member inherited from the prototype is still missing.
  const { RF_CH, ...rest } = images;
  assert.throws(() => registers.configFromRegisters(Object.assign(Object.create({ RF_CH }), rest)),
    { code: 'InvalidArg', message: 'RF_CH is missing' });
  assert.deepEqual(adv.advertisingData(Object.create({ shortName: 'ab' })), Buffer.alloc(0));
});
