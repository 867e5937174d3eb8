'use strict';
// BlePayload objects as native code hands them out. The test addon is a
// module instance of its own, so its service objects belong to its classes,
// not to those of the main module.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { vantri, testAddon } = require('./support/vantri');

const addon = testAddon();
const { makePayload } = addon;

const hex = (s) => Buffer.from(s.replace(/\s+/g, ''), 'hex');
const MAC = Buffer.from([0xc0, 0xff, 0xee, 0x01, 0x02, 0x03]);
const OPTIONAL = ['shortName', 'txPower', 'batteryCharge', 'temperature', 'url'];
const GETTERS = ['batteryCharge', 'macAddress', 'shortName', 'temperature', 'txPower', 'url'];

const unwrapError = (className) => (err) => {
  assert.equal(Object.getPrototypeOf(err), Error.prototype);
  assert.equal(err.message, `Failed to unwrap exclusive reference of \`${className}\` type from napi value`);
  assert.ok(Object.hasOwn(err, 'code'));
  assert.equal(err.code, 'InvalidArg');
  return true;
};

describe('BlePayload construction from a script', () => {
  for (const [label, Class] of [['main module', vantri.BlePayload], ['test addon', addon.BlePayload]]) {
    test(`is refused (${label})`, () => {
      assert.throws(() => new Class(), (err) => {
        assert.equal(Object.getPrototypeOf(err), Error.prototype);
        assert.equal(err.message, 'Class contains no `constructor`, can not new it!');
        assert.ok(!Object.hasOwn(err, 'code'), 'no code on this refusal');
        return true;
      });
    });
  }
});

describe('BlePayload fields', () => {
  test('a payload with only an address reads null for every optional field', () => {
    const payload = makePayload({ macAddress: MAC });
    assert.ok(payload instanceof addon.BlePayload);
    assert.ok(Buffer.isBuffer(payload.macAddress));
    assert.deepEqual(payload.macAddress, MAC);
    for (const field of OPTIONAL) assert.equal(payload[field], null, field);
  });

  test('an empty address reads as an empty Buffer', () => {
    const mac = makePayload({ macAddress: Buffer.alloc(0) }).macAddress;
    assert.ok(Buffer.isBuffer(mac));
    assert.equal(mac.length, 0);
  });

  // Falsy values are present values: 0 and '' must not read as null.
  const scalars = [
    // field        value
    ['txPower',     -20],
    ['txPower',     -128],
    ['txPower',     127],
    ['txPower',     0],
    ['shortName',   'Capteur é \u{1F321}'],
    ['shortName',   'a\0b'],
    ['shortName',   ''],
  ];
  for (const [field, value] of scalars) {
    test(`${field} ${JSON.stringify(value)} reads back unchanged`, () => {
      assert.equal(makePayload({ macAddress: MAC, [field]: value })[field], value);
    });
  }

  const services = [
    // field            written                      class                 buffer                                                data
    ['batteryCharge',   85,                          'BatteryService',     '04 16 0F 18 55',                                     85],
    ['batteryCharge',   0,                           'BatteryService',     '04 16 0F 18 00',                                     0],
    ['temperature',     21.5,                        'TemperatureService', '07 16 09 18 66 08 00 FE',                            21.5],
    ['url',             'https://www.example.com/',  'UrlService',         '0E 16 AA FE 10 E7 01 65 78 61 6D 70 6C 65 00',       'https://www.example.com/'],
  ];
  for (const [field, value, className, bytes, data] of services) {
    test(`${field} ${JSON.stringify(value)} reads as a ${className} of the test addon`, () => {
      const svc = makePayload({ macAddress: MAC, [field]: value })[field];
      assert.ok(svc instanceof addon[className]);
      assert.ok(!(svc instanceof vantri[className]), 'not the main module\'s class');
      assert.deepEqual(svc.buffer, hex(bytes));
      assert.equal(svc.data, data);
    });
  }

  test('a full payload keeps every field apart', () => {
    const payload = makePayload({
      macAddress: MAC, shortName: 'beacon', txPower: -20,
      batteryCharge: 150, temperature: 36.6, url: 'http://example.org',
    });
    assert.deepEqual(payload.macAddress, MAC);
    assert.equal(payload.shortName, 'beacon');
    assert.equal(payload.txPower, -20);
    assert.equal(payload.batteryCharge.data, 150);
    assert.equal(payload.temperature.data, 36.599998474121094);
    assert.equal(payload.url.data, 'http://example.org');
    assert.equal(payload.url.paLevel, -25);
  });
});

describe('BlePayload hands out copies', () => {
  const payload = makePayload({
    macAddress: MAC, batteryCharge: 85, temperature: 21.5, url: 'https://www.example.com/',
  });

  const writes = [
    // field            property   value
    ['batteryCharge',   'data',    7],
    ['temperature',     'data',    -5],
    ['url',             'data',    'x.org'],
    ['url',             'paLevel', 4],
  ];
  for (const [field, prop, value] of writes) {
    test(`writing ${prop} of one ${field} object changes no other`, () => {
      const first = payload[field];
      const second = payload[field];
      assert.notEqual(first, second);
      const bytes = second.buffer;
      assert.deepEqual(first.buffer, bytes);
      first[prop] = value;
      assert.notDeepEqual(first.buffer, bytes, 'the write took effect on its object');
      assert.deepEqual(second.buffer, bytes);
      assert.deepEqual(payload[field].buffer, bytes);
    });
  }

  test('each macAddress read is an independent Buffer', () => {
    const first = payload.macAddress;
    const second = payload.macAddress;
    assert.notEqual(first, second);
    first.fill(0);
    assert.deepEqual(second, MAC);
    assert.deepEqual(payload.macAddress, MAC);
  });
});

describe('receivers without the expected record', () => {
  const receivers = [
    ['a plain object', () => ({})],
    ['an object of the BlePayload prototype', () => Object.create(addon.BlePayload.prototype)],
    ['a service object', () => new addon.BatteryService()],
  ];
  for (const [label, makeReceiver] of receivers) {
    test(`BlePayload getters refuse ${label}`, () => {
      for (const field of GETTERS) {
        const { get } = Object.getOwnPropertyDescriptor(addon.BlePayload.prototype, field);
        assert.throws(() => get.call(makeReceiver()), unwrapError('BlePayload'), field);
      }
    });
  }

  test('service getters refuse a payload object', () => {
    const payload = makePayload({ macAddress: MAC, batteryCharge: 85 });
    for (const className of ['BatteryService', 'TemperatureService', 'UrlService']) {
      const { get } = Object.getOwnPropertyDescriptor(addon[className].prototype, 'data');
      assert.throws(() => get.call(payload), unwrapError(className));
    }
    assert.equal(payload.batteryCharge.data, 85);
  });
});
