'use strict';
// The module's surface as scripts see it: export order, the loader, the
// enumeration objects, prototype layout, constructors and `this` checks.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { vantri } = require('./support/vantri');
const { moduleError, unwrapError, snapshot, DEFAULTS } = require('./fixtures/radio/helpers');

const { PaLevel, RadioConfig, BatteryService, TemperatureService, UrlService, BlePayload } = vantri;

const EXPORT_NAMES = [
  'PaLevel', 'DataRate', 'CrcLength', 'FifoState', 'bleConfig',
  'TemperatureService', 'BlePayload', 'BatteryService', 'UrlService', 'RadioConfig',
];

test('exports: exactly the ten names, in order, and nothing else', () => {
  assert.deepEqual(Object.keys(vantri), EXPORT_NAMES);
  assert.deepEqual(Reflect.ownKeys(vantri), EXPORT_NAMES, 'no hidden or symbol-keyed exports');
  const inherited = [];
  for (const key in vantri) inherited.push(key);
  assert.deepEqual(inherited, EXPORT_NAMES, 'nothing enumerable up the prototype chain');
  assert.equal(typeof vantri.bleConfig, 'function');
  assert.equal(vantri.bleConfig.name, 'bleConfig');
  for (const name of EXPORT_NAMES.slice(5)) {
    assert.equal(typeof vantri[name], 'function', name);
    assert.equal(vantri[name].name, name, `${name} carries its own name`);
  }
});

test('exports: the package root hands on the addon object itself', {
  skip: process.env.VANTRI_BUILD_DIR ? 'the module comes from VANTRI_BUILD_DIR' : false,
}, () => {
  const root = path.resolve(__dirname, '..');
  const direct = require(path.join(root, 'build', 'vantri.node'));
  assert.equal(require(root), direct);
  assert.equal(require(path.join(root, 'lib', 'index.js')), direct);
  assert.equal(vantri, direct);
});

test('exports: the ES module entry names every export, bound to the same objects', {
  skip: process.env.VANTRI_BUILD_DIR ? 'the module comes from VANTRI_BUILD_DIR' : false,
}, async () => {
  const esm = await import('../lib/index.mjs');
  const cjs = require(path.resolve(__dirname, '..'));
  assert.deepEqual(Object.keys(esm).filter((k) => k !== 'default').sort(), [...EXPORT_NAMES].sort());
  for (const name of EXPORT_NAMES) assert.equal(esm[name], cjs[name], name);
  assert.equal(esm.default, cjs);
});

test('enumerations', async (t) => {
  const ENUMS = [
    ['PaLevel', [['Min', 0], ['Low', 1], ['High', 2], ['Max', 3]]],
    ['DataRate', [['Mbps1', 0], ['Mbps2', 1], ['Kbps250', 2]]],
    ['CrcLength', [['Disabled', 0], ['Bit8', 1], ['Bit16', 2]]],
    ['FifoState', [['Full', 0], ['Empty', 1], ['Occupied', 2]]],
  ];

  for (const [name, members] of ENUMS) {
    await t.test(`${name}: members in declaration order, plain writable data`, () => {
      const e = vantri[name];
      assert.equal(Object.getPrototypeOf(e), Object.prototype, 'an ordinary object');
      assert.deepEqual(Reflect.ownKeys(e), members.map(([m]) => m), 'no reverse mapping, nothing else');
      for (const [member, value] of members) {
        assert.deepEqual(Object.getOwnPropertyDescriptor(e, member),
          { value, writable: true, enumerable: true, configurable: true }, member);
      }
      assert.ok(Object.isExtensible(e), 'not frozen or sealed');
    });
  }

  await t.test('every enumeration is its own object', () => {
    assert.equal(new Set(ENUMS.map(([name]) => vantri[name])).size, ENUMS.length);
  });

  await t.test('overwriting a member changes only the script object', () => {
    const saved = PaLevel.Max;
    PaLevel.Max = 99;
    try {
      const cfg = new RadioConfig();
      cfg.paLevel = 3;
      assert.equal(cfg.paLevel, 3, 'the native value of Max is still 3');
      assert.throws(() => { cfg.paLevel = PaLevel.Max; },
        moduleError('InvalidArg', 'value `99` does not match any variant of enum `PaLevel`'));
      assert.equal(cfg.paLevel, 3);
    } finally {
      PaLevel.Max = saved;
    }
  });
});

// Prototype layout per class, in property-table order: 'rw' accessor with
// setter, 'r' getter only, 'm' method.
const CLASSES = [
  [RadioConfig, [
    ['ackPayloads', 'rw'], ['addressLength', 'rw'], ['askNoAck', 'rw'], ['autoAck', 'rw'],
    ['autoRetryCount', 'r'], ['autoRetryDelay', 'r'], ['channel', 'rw'], ['closeRxPipe', 'm'],
    ['crcLength', 'rw'], ['dataRate', 'rw'], ['dynamicPayloads', 'rw'], ['getRxAddress', 'm'],
    ['isRxPipeEnabled', 'm'], ['lnaEnable', 'rw'], ['paLevel', 'rw'], ['payloadLength', 'rw'],
    ['rxDr', 'rw'], ['setAutoRetries', 'm'], ['setRxAddress', 'm'], ['txAddress', 'rw'],
    ['txDf', 'rw'], ['txDs', 'rw'],
  ]],
  [BatteryService, [['buffer', 'r'], ['data', 'rw']]],
  [TemperatureService, [['buffer', 'r'], ['data', 'rw']]],
  [UrlService, [['buffer', 'r'], ['data', 'rw'], ['paLevel', 'rw']]],
  [BlePayload, [
    ['batteryCharge', 'r'], ['macAddress', 'r'], ['shortName', 'r'],
    ['temperature', 'r'], ['txPower', 'r'], ['url', 'r'],
  ]],
];

const accessorsOf = (members) => members.filter(([, kind]) => kind !== 'm');

test('prototype descriptors', async (t) => {
  for (const [Cls, members] of CLASSES) {
    await t.test(Cls.name, () => {
      const proto = Cls.prototype;
      assert.deepEqual(Reflect.ownKeys(proto).filter((k) => k !== 'constructor'), members.map(([n]) => n),
        'prototype keys in table order');
      assert.equal(proto.constructor, Cls);
      for (const [name, kind] of members) {
        const d = Object.getOwnPropertyDescriptor(proto, name);
        assert.equal(d.enumerable, true, `${name} enumerable`);
        assert.equal(d.configurable, true, `${name} configurable`);
        if (kind === 'm') {
          assert.equal(typeof d.value, 'function', `${name} is a method`);
          assert.equal(d.writable, true, `${name} writable`);
        } else {
          assert.equal(typeof d.get, 'function', `${name} has a getter`);
          assert.equal(typeof d.set, kind === 'rw' ? 'function' : 'undefined', `${name} setter presence`);
        }
        assert.ok(!Object.hasOwn(Cls, name), `${name} is not static`);
      }
    });
  }
});

// What a fresh instance of each constructible class reads, and a fingerprint
// of its whole native state.
const CONSTRUCTIBLE = [
  [RadioConfig, (o) => JSON.stringify(snapshot(o)), JSON.stringify(DEFAULTS)],
  [BatteryService, (o) => o.buffer.toString('hex'), '04160f1800'],
  [TemperatureService, (o) => o.buffer.toString('hex'), '07160918000000fe'],
  [UrlService, (o) => `${o.buffer.toString('hex')} ${o.paLevel}`, '00 -25'],
];

test('wrong `this`', async (t) => {
  for (const [Cls, members] of CLASSES) {
    await t.test(`${Cls.name} accessors refuse every object but their own class's`, () => {
      const foreign = CONSTRUCTIBLE.filter(([Other]) => Other !== Cls);
      const selves = [['a plain object', {}], ['the prototype', Cls.prototype],
        ...foreign.map(([Other, state]) => [`a ${Other.name}`, new Other(), state])];
      for (const [name, kind] of accessorsOf(members)) {
        const d = Object.getOwnPropertyDescriptor(Cls.prototype, name);
        for (const [label, self, state] of selves) {
          const before = state?.(self);
          assert.throws(() => d.get.call(self), unwrapError(Cls.name), `get ${name} on ${label}`);
          // A value that no conversion but truthiness accepts: `this` is checked first.
          if (kind === 'rw') {
            assert.throws(() => d.set.call(self, Symbol('v')), unwrapError(Cls.name), `set ${name} on ${label}`);
          }
          if (state) assert.equal(state(self), before, `${label} untouched`);
        }
      }
    });
  }

  await t.test('RadioConfig methods on a foreign `this` are refused by the engine', () => {
    const methods = CLASSES[0][1].filter(([, kind]) => kind === 'm').map(([n]) => n);
    for (const self of [{}, RadioConfig.prototype, new BatteryService()]) {
      for (const name of methods) {
        assert.throws(() => RadioConfig.prototype[name].call(self, 1, Buffer.from([1])),
          (e) => e instanceof TypeError && !Object.hasOwn(e, 'code'), name);
      }
    }
  });
});

test('constructors', async (t) => {
  for (const [Cls, state, fresh] of CONSTRUCTIBLE) {
    const notNew = moduleError('InvalidArg', `Class constructor \`${Cls.name}\` cannot be invoked without 'new'`);
    const getter = Object.getOwnPropertyDescriptor(Cls.prototype, Cls === RadioConfig ? 'channel' : 'buffer').get;

    await t.test(`${Cls.name}: refused without new, nothing attached`, () => {
      assert.throws(() => Cls(), notNew);
      const obj = { keep: 1 };
      assert.throws(() => Cls.call(obj), notNew);
      assert.deepEqual(obj, { keep: 1 });
      assert.throws(() => getter.call(obj), unwrapError(Cls.name), 'no record on obj');
      assert.throws(() => Cls.call(globalThis), notNew);
      assert.throws(() => getter.call(globalThis), unwrapError(Cls.name), 'no record on globalThis');
    });

    await t.test(`${Cls.name}: subclasses and Reflect.construct, arguments ignored`, () => {
      class Sub extends Cls {}
      const sub = new Sub(1, 'x');
      assert.ok(sub instanceof Sub && sub instanceof Cls);
      assert.equal(state(sub), fresh);
      const made = Reflect.construct(Cls, ['ignored', 5]);
      assert.equal(Object.getPrototypeOf(made), Cls.prototype);
      assert.equal(state(made), fresh);
    });
  }

  await t.test('BlePayload cannot be made from a script', () => {
    const refused = (e) => {
      assert.equal(e.constructor, Error);
      assert.equal(e.message, 'Class contains no `constructor`, can not new it!');
      assert.ok(!Object.hasOwn(e, 'code'), 'no code');
      return true;
    };
    class Sub extends BlePayload {}
    assert.throws(() => new BlePayload(), refused);
    assert.throws(() => new Sub(), refused);
    assert.throws(() => Reflect.construct(BlePayload, []), refused);
    const obj = {};
    assert.throws(() => BlePayload.call(obj), refused);
    const getter = Object.getOwnPropertyDescriptor(BlePayload.prototype, 'macAddress').get;
    assert.throws(() => getter.call(obj), unwrapError('BlePayload'), 'no record on obj');
  });
});
