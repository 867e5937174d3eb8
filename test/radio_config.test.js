'use strict';
// RadioConfig through the real host: defaults, each member's effect, the
// failures that must leave a record as it was, and the BLE profile.
const test = require('node:test');
const assert = require('node:assert/strict');
const { vantri } = require('./support/vantri');
const { moduleError, snapshot, DEFAULTS, BLE_PROFILE } = require('./fixtures/radio/helpers');

const { RadioConfig, bleConfig, PaLevel, DataRate, CrcLength } = vantri;

const bytes = (...b) => Buffer.from(b);

test('new RadioConfig() holds the defaults, whatever arguments it gets', () => {
  assert.deepEqual(snapshot(new RadioConfig()), DEFAULTS);
  assert.deepEqual(snapshot(new RadioConfig(1, 2)), DEFAULTS);
});

// A Buffer that views two bytes (01 02) in the middle of a larger ArrayBuffer.
const middleView = () => Buffer.from(new Uint8Array([9, 9, 9, 1, 2, 9, 9, 9]).buffer, 3, 2);

test('each write changes its own readings and nothing else', () => {
  const WRITES = [
    // write on a new record                 readings that then differ from the defaults
    ['ackPayloads = 1', (c) => { c.ackPayloads = 1; }, { ackPayloads: true, dynamicPayloads: true, autoAck: 255 }],
    ['addressLength = 3', (c) => { c.addressLength = 3; }, { addressLength: 3 }],
    ['addressLength = 0', (c) => { c.addressLength = 0; }, { addressLength: 2 }],
    ['addressLength = 3, then 9', (c) => { c.addressLength = 3; c.addressLength = 9; }, {}],
    ['askNoAck = "yes"', (c) => { c.askNoAck = 'yes'; }, { askNoAck: true }],
    ['autoAck = 0x81', (c) => { c.autoAck = 0x81; }, { autoAck: 0x81 }],
    ['channel = 40', (c) => { c.channel = 40; }, { channel: 40 }],
    ['channel = 200', (c) => { c.channel = 200; }, { channel: 125 }],
    ['closeRxPipe(1)', (c) => c.closeRxPipe(1), { openPipes: [] }],
    ['closeRxPipe(8)', (c) => c.closeRxPipe(8), {}],
    ['crcLength = Bit8', (c) => { c.crcLength = CrcLength.Bit8; }, { crcLength: 1 }],
    ['dataRate = Kbps250', (c) => { c.dataRate = DataRate.Kbps250; }, { dataRate: 2 }],
    ['dataRate = 1.9', (c) => { c.dataRate = 1.9; }, { dataRate: 1 }],
    ['dynamicPayloads = {}', (c) => { c.dynamicPayloads = {}; }, { dynamicPayloads: true }],
    ['lnaEnable = 0', (c) => { c.lnaEnable = 0; }, { lnaEnable: false }],
    ['paLevel = Low', (c) => { c.paLevel = PaLevel.Low; }, { paLevel: 1 }],
    ['payloadLength = 200', (c) => { c.payloadLength = 200; }, { payloadLength: 200 }],
    ['rxDr = null', (c) => { c.rxDr = null; }, { rxDr: false }],
    ['setAutoRetries(2, 9)', (c) => c.setAutoRetries(2, 9), { autoRetryDelay: 2, autoRetryCount: 9 }],
    ['setAutoRetries(20, 3)', (c) => c.setAutoRetries(20, 3), { autoRetryDelay: 15, autoRetryCount: 3 }],
    ['setRxAddress(2, AA BB)', (c) => c.setRxAddress(2, bytes(0xaa, 0xbb)), { rx2: 'aac2c2c2c2', openPipes: [1, 2] }],
    ['closeRxPipe(1), setRxAddress(1, six bytes)', (c) => {
      c.closeRxPipe(1);
      return c.setRxAddress(1, bytes(1, 2, 3, 4, 5, 6));
    }, {
      rx1: '0102030405', rx2: 'c302030405', rx3: 'c402030405', rx4: 'c502030405',
      rx5: 'c602030405', rx6: 'c702030405', rx7: 'c802030405',
    }],
    ['setRxAddress(0, view into a larger ArrayBuffer)', (c) => c.setRxAddress(0, middleView()),
      { rx0: '0102e7e7e7', openPipes: [0, 1] }],
    ['setRxAddress(3, empty)', (c) => c.setRxAddress(3, Buffer.alloc(0)), {}],
    ['setRxAddress(8, 01)', (c) => c.setRxAddress(8, bytes(1)), {}],
    ['txAddress = 01 02', (c) => { c.txAddress = bytes(1, 2); }, { txAddress: '0102e7e7e7' }],
    ['txAddress = view into a larger ArrayBuffer', (c) => { c.txAddress = middleView(); }, { txAddress: '0102e7e7e7' }],
    ['txAddress = empty', (c) => { c.txAddress = Buffer.alloc(0); }, {}],
    ['txDf = ""', (c) => { c.txDf = ''; }, { txDf: false }],
    ['txDs = NaN', (c) => { c.txDs = NaN; }, { txDs: false }],
  ];
  for (const [label, write, changes] of WRITES) {
    const cfg = new RadioConfig();
    assert.equal(write(cfg), undefined, `${label} returns undefined`);
    assert.deepEqual(snapshot(cfg), { ...DEFAULTS, ...changes }, label);
  }
});

test('pipe numbers of 8 and above', () => {
  const cfg = new RadioConfig();
  for (const pipe of [8, 9, 255]) assert.equal(cfg.isRxPipeEnabled(pipe), false, `pipe ${pipe}`);
  assert.equal(cfg.getRxAddress(9).length, 5);
});

test('addresses cross as copies, both ways', () => {
  const cfg = new RadioConfig();
  for (const read of [(c) => c.getRxAddress(1), (c) => c.txAddress]) {
    const first = read(cfg);
    assert.ok(Buffer.isBuffer(first));
    assert.notEqual(read(cfg), first, 'every read makes a new Buffer');
    const original = first.toString('hex');
    first.fill(0);
    assert.equal(read(cfg).toString('hex'), original, 'changing a result does not reach the record');
  }
  const given = bytes(1, 2, 3, 4, 5);
  cfg.setRxAddress(0, given);
  cfg.txAddress = given;
  given.fill(0xff);
  assert.equal(cfg.getRxAddress(0).toString('hex'), '0102030405', 'the argument is not kept');
  assert.equal(cfg.txAddress.toString('hex'), '0102030405');
});

// A record in which no reading has its default value, so that a partial write
// of any field would show.
function distinctive() {
  const cfg = new RadioConfig();
  Object.assign(cfg, {
    // ackPayloads first: turning it on also sets autoAck.
    ackPayloads: true, channel: 33, payloadLength: 7, autoAck: 5, paLevel: 1, dataRate: 2, crcLength: 1,
    addressLength: 3, lnaEnable: false, askNoAck: true, rxDr: false, txDs: false, txDf: false,
    txAddress: bytes(0x10, 0x11, 0x12, 0x13, 0x14),
  });
  cfg.setAutoRetries(2, 9);
  cfg.setRxAddress(0, bytes(0xa0, 0xa1, 0xa2, 0xa3, 0xa4));
  cfg.setRxAddress(1, bytes(0xb0, 0xb1, 0xb2, 0xb3, 0xb4));
  cfg.setRxAddress(4, bytes(0x44));
  return cfg;
}

function assertFailsCleanly(cfg, label, call, expected) {
  const before = snapshot(cfg);
  assert.throws(() => call(cfg), expected, label);
  assert.deepEqual(snapshot(cfg), before, `${label}: record unchanged`);
}

test('a failed call throws its error and leaves the record unchanged', () => {
  const u8Range = moduleError('GenericFailure', 'Failed to convert u32 to u8');
  const notU8 = (kind) => moduleError('NumberExpected',
    `Failed to convert napi value of kind \`${kind}\` into an unsigned 8-bit integer`);
  const noMember = (name, n) => moduleError('InvalidArg', `value \`${n}\` does not match any variant of enum \`${name}\``);
  const noReference = moduleError('InvalidArg', 'Failed to create reference from Buffer');
  const notBuffer = moduleError('InvalidArg', 'Failed to get Buffer pointer and length');

  const FAILURES = [
    ['channel = 256', (c) => { c.channel = 256; }, u8Range],
    ['channel = -1', (c) => { c.channel = -1; }, u8Range],
    ['addressLength = "5"', (c) => { c.addressLength = '5'; }, notU8('String')],
    ['autoAck = undefined', (c) => { c.autoAck = undefined; }, notU8('Undefined')],
    ['payloadLength = 300', (c) => { c.payloadLength = 300; }, u8Range],
    ['paLevel = 4', (c) => { c.paLevel = 4; }, noMember('PaLevel', 4)],
    ['paLevel = -1', (c) => { c.paLevel = -1; }, noMember('PaLevel', -1)],
    ['dataRate = 3', (c) => { c.dataRate = 3; }, noMember('DataRate', 3)],
    ['crcLength = "2"', (c) => { c.crcLength = '2'; }, moduleError('NumberExpected',
      'Failed to convert napi value into enum `CrcLength`. ' +
      'NumberExpected, Failed to convert napi value of kind `String` into a signed 32-bit integer')],
    ['setAutoRetries(300, 1)', (c) => c.setAutoRetries(300, 1), u8Range],
    ['setAutoRetries(1, 300)', (c) => c.setAutoRetries(1, 300), u8Range],
    ['setAutoRetries(5)', (c) => c.setAutoRetries(5), notU8('Undefined')],
    ['setAutoRetries(300, "x"): the first failure wins', (c) => c.setAutoRetries(300, 'x'), u8Range],
    ['setRxAddress(1)', (c) => c.setRxAddress(1), noReference],
    ['setRxAddress(1, "abc")', (c) => c.setRxAddress(1, 'abc'), noReference],
    ['setRxAddress(1, symbol)', (c) => c.setRxAddress(1, Symbol('s')), notBuffer],
    ['setRxAddress(1, {})', (c) => c.setRxAddress(1, {}), notBuffer],
    ['setRxAddress(256, 01)', (c) => c.setRxAddress(256, bytes(1)), u8Range],
    ['setRxAddress("1", "x"): the first failure wins', (c) => c.setRxAddress('1', 'x'), notU8('String')],
    ['txAddress = "abc"', (c) => { c.txAddress = 'abc'; }, noReference],
    ['txAddress = [1, 2]', (c) => { c.txAddress = [1, 2]; }, notBuffer],
    ['closeRxPipe(-1)', (c) => c.closeRxPipe(-1), u8Range],
    ['closeRxPipe()', (c) => c.closeRxPipe(), notU8('Undefined')],
    ['isRxPipeEnabled(256)', (c) => c.isRxPipeEnabled(256), u8Range],
    ['getRxAddress(-1)', (c) => c.getRxAddress(-1), u8Range],
  ];
  const cfg = distinctive();
  for (const [label, call, expected] of FAILURES) assertFailsCleanly(cfg, label, call, expected);
});

test('bleConfig', async (t) => {
  await t.test('returns a RadioConfig holding the BLE profile, arguments and `this` ignored', () => {
    for (const cfg of [bleConfig(), bleConfig(1, 'x'), bleConfig.call({ channel: 9 })]) {
      assert.ok(cfg instanceof RadioConfig);
      assert.equal(Object.getPrototypeOf(cfg), RadioConfig.prototype);
      assert.deepEqual(snapshot(cfg), BLE_PROFILE);
    }
  });

  await t.test('every call makes its own record', () => {
    const a = bleConfig();
    const b = bleConfig();
    assert.notEqual(a, b);
    a.channel = 40;
    a.setRxAddress(1, bytes(1, 2, 3, 4, 5));
    a.txAddress = bytes(9);
    assert.equal(a.channel, 40);
    assert.deepEqual(snapshot(b), BLE_PROFILE, 'the other result');
    assert.deepEqual(snapshot(bleConfig()), BLE_PROFILE, 'a later result');
  });

  await t.test('new RadioConfig() still gives the defaults afterwards', () => {
    bleConfig();
    assert.deepEqual(snapshot(new RadioConfig()), DEFAULTS);
    assert.throws(() => RadioConfig(), moduleError('InvalidArg',
      "Class constructor `RadioConfig` cannot be invoked without 'new'"), 'still refused without new');
  });

  await t.test('raising addressLength to 5 keeps every address byte', () => {
    const cfg = bleConfig();
    cfg.addressLength = 5;
    assert.deepEqual(snapshot(cfg), { ...BLE_PROFILE, addressLength: 5 });
  });
});
