'use strict';
// Every addon in a process shares one wrap slot per object. Whatever another
// addon put there, the module's members refuse it without reading through it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { vantri, testAddon } = require('./support/vantri');
const { foreign } = require('./support/addons');
const { unwrapError } = require('./fixtures/radio/helpers');

const other = foreign();
const KINDS = ['handle', 'byte', 'lookalike'];

// Arguments that every member accepts, so only the receiver can fail.
const ARGS = { closeRxPipe: [1], getRxAddress: [1], isRxPipeEnabled: [1], setAutoRetries: [1, 1],
  setRxAddress: [1, Buffer.from([1, 2, 3, 4, 5])] };
const VALUES = { txAddress: Buffer.from([1, 2, 3, 4, 5]), data: 1, paLevel: 0, crcLength: 0, dataRate: 0 };

function members(cls) {
  return Object.entries(Object.getOwnPropertyDescriptors(cls.prototype)).filter(([name]) => name !== 'constructor');
}

const CLASSES = [
  ['RadioConfig', () => new vantri.RadioConfig(), vantri.RadioConfig],
  ['BatteryService', () => new vantri.BatteryService(), vantri.BatteryService],
  ['TemperatureService', () => new vantri.TemperatureService(), vantri.TemperatureService],
  ['UrlService', () => new vantri.UrlService(), vantri.UrlService],
  ['BlePayload', () => testAddon().makePayload({ macAddress: Buffer.from([1]) }), testAddon().BlePayload],
];

for (const [name, make, cls] of CLASSES) {
  test(`${name}: every member refuses a foreign value in the wrap slot`, () => {
    // A real instance first, so that the look-alike copies a real record's first word.
    for (const kind of KINDS) {
      const receivers = [['instance', other.rewrap(make(), kind)], ['plain object', other.wrapPlain(kind)]];
      for (const [receiverName, receiver] of receivers) {
        for (const [member, d] of members(cls)) {
          const label = `${name}#${member} on ${receiverName} wrapping ${kind}`;
          if (d.get) assert.throws(() => d.get.call(receiver), unwrapError(name), `${label} (get)`);
          const value = member === 'data' && name === 'UrlService' ? 'x' : VALUES[member] ?? 1;
          if (d.set) assert.throws(() => d.set.call(receiver, value), unwrapError(name), `${label} (set)`);
          if (typeof d.value === 'function') {
            // The engine itself refuses a receiver the class did not make.
            const expected = receiverName === 'instance' ? unwrapError(name) : TypeError;
            assert.throws(() => d.value.apply(receiver, ARGS[member] ?? []), expected, label);
          }
        }
      }
    }
  });
}
