'use strict';
// The script twins of native code (lib/twins/) against the native functions
// they stand in for: the same bytes, or the same refusal, for random inputs
// around the lengths where the script paths hand over to native code, and
// for values of hostile types. VANTRI_TWINS_SEED repeats a run; a failure
// names its seed.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const load = require('../lib/load');
const adv = require('../lib/advertising');
const { toPcap } = require('../lib/sim');
const { DataRate } = require('./support/vantri').vantri;
const { moduleError } = require('./fixtures/radio/helpers');

const nativeAdv = load.entry('advertising');
const nativeSim = load.entry('sim');
const CHANNELS = [37, 38, 39];
const SEED = process.env.VANTRI_TWINS_SEED !== undefined ? Number(process.env.VANTRI_TWINS_SEED) >>> 0
  : (Math.random() * 2 ** 32) >>> 0;
let seed = SEED;
const rand = (n) => {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  return (seed >>> 8) % n;
};
const bytes = (n) => Buffer.from(Array.from({ length: n }, () => rand(256)));
const withSeed = (what) => `${what} (VANTRI_TWINS_SEED=${SEED})`;

// What a call gives: its result, or its refusal's code and message.
function outcome(call) {
  try {
    return { value: call() };
  } catch (err) {
    return { code: err.code, message: err.message, type: err.constructor.name };
  }
}

// The native functions as the entry's fallbacks call them.
const direct = {
  crc24: (b, init) => nativeAdv.crc24(b, init, Buffer.alloc(3)),
  whiten: (b, i) => nativeAdv.whiten(b, i, ArrayBuffer.isView(b) ? Buffer.alloc(b.byteLength) : undefined),
  radioFrame: (pdu, ch) => nativeAdv.radioFrame(pdu, ch, ArrayBuffer.isView(pdu) && pdu.byteLength + 3 <= 32
    ? Buffer.alloc(pdu.byteLength + 3) : undefined),
  readRadioFrame: (frame, ch) => {
    const scratch = Buffer.alloc(300);
    const n = nativeAdv.readRadioFrame(frame, ch, scratch);
    return n < 0 ? null : Buffer.from(scratch.subarray(0, n));
  },
};

describe('frames, CRCs and whitening: script and native agree', () => {
  // Around the cut-overs: a frame (32 bytes) and the short inputs (64).
  const lengths = [0, 1, 2, 7, 8, 26, 27, 28, 29, 30, 31, 32, 33, 62, 63, 64, 65, 66, 100, 258, 300];

  test('random inputs of every length around the cut-overs, on every channel', () => {
    for (const n of lengths) {
      for (let k = 0; k < 4; k++) {
        const b = bytes(n);
        if (n >= 2 && k % 2 === 0) b[1] = n - 2;
        for (const init of [undefined, 0, 0xffffff, rand(1 << 24)]) {
          assert.deepEqual(adv.crc24(b, init), direct.crc24(b, init), withSeed(`crc24 of ${b.toString('hex')}`));
        }
        const index = rand(40);
        assert.deepEqual(adv.whiten(b, index), direct.whiten(b, index), withSeed(`whiten on ${index}`));
        for (const ch of [...CHANNELS, rand(40)]) {
          assert.deepEqual(outcome(() => adv.radioFrame(b, ch)), outcome(() => direct.radioFrame(b, ch)),
            withSeed(`radioFrame of ${b.toString('hex')} on ${ch}`));
          const framed = n + 3 <= 32 && ch >= 37 ? adv.radioFrame(b, ch) : b;
          for (const frame of [framed, Buffer.concat([framed, bytes(rand(40))]), b]) {
            assert.deepEqual(outcome(() => adv.readRadioFrame(frame, ch)), outcome(() => direct.readRadioFrame(frame, ch)),
              withSeed(`readRadioFrame of ${frame.toString('hex')} on ${ch}`));
          }
        }
      }
    }
  });

  test('frames longer than a FIFO, around the longest the script reads', () => {
    const reverse = (x) => {
      let r = 0;
      for (let k = 0; k < 8; k++) r |= ((x >> k) & 1) << (7 - k);
      return r;
    };
    for (let n = 56; n <= 70; n++) {
      const pdu = bytes(n);
      pdu[1] = n - 2;
      for (const ch of CHANNELS) {
        const frame = adv.whiten(Buffer.concat([pdu, adv.crc24(pdu)]), ch).map(reverse);
        assert.deepEqual(adv.readRadioFrame(frame, ch), pdu, withSeed(`a frame of a ${n}-byte PDU`));
        assert.deepEqual(direct.readRadioFrame(frame, ch), pdu);
        assert.equal(adv.readRadioFrame(frame.subarray(0, frame.length - 1), ch), null, 'a frame cut short');
      }
    }
  });

  test('values of hostile types get the native answer', () => {
    const b = bytes(20);
    b[1] = 18;
    const detached = new Uint8Array(new ArrayBuffer(8));
    structuredClone(detached.buffer, { transfer: [detached.buffer] });
    // A subclass whose own length lies: the bytes it holds count.
    class Longer extends Uint8Array {
      get length() { return 1000; }
    }
    const hostile = [
      ['a subclass with a lying length', new Longer(b)],
      ['a proxy of a Uint8Array', new Proxy(new Uint8Array(b), {})],
      ['an object that calls itself a Uint8Array', { [Symbol.toStringTag]: 'Uint8Array', length: 3, 0: 1, 1: 2, 2: 3 }],
      ['a detached Uint8Array', detached],
      ['an Int8Array', new Int8Array(b.buffer, b.byteOffset, b.length)],
      ['a Float64Array', new Float64Array(2)],
      ['a DataView', new DataView(b.buffer, b.byteOffset, b.length)],
      ['an array', [1, 2, 3]],
      ['a string', 'abc'],
      ['null', null],
    ];
    for (const [name, value] of hostile) {
      for (const [fn, args] of [['crc24', []], ['crc24', [7]], ['whiten', [3]], ['radioFrame', [37]],
        ['readRadioFrame', [38]]]) {
        assert.deepEqual(outcome(() => adv[fn](value, ...args)), outcome(() => direct[fn](value, ...args)),
          `${fn} of ${name}`);
      }
    }
    for (const init of [-1, 0x1000000, 1.5, NaN, '1', 2 ** 32]) {
      assert.deepEqual(outcome(() => adv.crc24(b, init)), outcome(() => direct.crc24(b, init)), `crc24 init ${init}`);
    }
    for (const index of [-1, 40, 1.5, NaN, '1']) {
      assert.deepEqual(outcome(() => adv.whiten(b, index)), outcome(() => direct.whiten(b, index)), `whiten ${index}`);
    }
    assert.throws(() => adv.radioFrame(bytes(30), 37), moduleError('InvalidArg', /frame of 33 bytes/));
  });
});

describe('the builders: script and native agree', () => {
  const { BatteryService, TemperatureService, UrlService } = require('./support/vantri').vantri;
  // The native build as the entry calls it when the script leaves a call to it.
  const scratch = Buffer.alloc(4096);
  const listCopy = (list) => (Array.isArray(list) && list.length <= 21 ? Array.from(list) : list);
  const nativeBuild = (mode, f) => {
    const view = ArrayBuffer.isView(f.macAddress);
    const m = f.manufacturerData;
    const n = nativeAdv.build(mode, scratch, view ? undefined : f.macAddress, view ? f.macAddress : undefined,
      f.randomAddress === undefined ? true : f.randomAddress, f.flags, listCopy(f.serviceUuids),
      f.shortName, f.completeName, f.txPower, m?.companyId, m && (m.data ?? new Uint8Array(0)), listCopy(f.services));
    return mode === 2 ? n : Buffer.from(scratch.subarray(0, n));
  };
  const calls = [['advertisingData', 0], ['advertisingPdu', 1], ['dataLeft', 2]];
  const pick = (list) => list[rand(list.length)];
  const maybe = (value) => (rand(3) === 0 ? undefined : value);
  const service = () => {
    switch (rand(5)) {
      case 0: return Object.assign(new BatteryService(), { data: rand(101) });
      case 1: return Object.assign(new TemperatureService(), { data: (rand(8000) - 2000) / 100 });
      case 2: return Object.assign(new UrlService(), { data: pick(['https://a.co', 'http://x.io/ab', 'https://www.ex.org/']) });
      case 3: return Buffer.from(pick(['020a04', '03190000', '0201060303aafe']), 'hex');
      default: return new UrlService(); // no URL: refused
    }
  };
  const hex2 = (n) => n.toString(16).padStart(2, '0');
  const text = () => pick(['', 'a', 'vantri', 'Büro', 'x'.repeat(rand(30)), '\ud800', 'é'.repeat(rand(12)), '\u{1F600}']);
  const randomFields = () => ({
    macAddress: pick([() => Array.from({ length: 6 }, () => hex2(rand(256))).join(':'), () => Buffer.from(bytes(6)),
      () => 'C0:FF:EE:00:00:01', () => undefined, () => 'c0:ff:ee:00:00:0g', () => bytes(5)])(),
    randomAddress: pick([undefined, true, false, 1]),
    flags: maybe(pick([6, 0, 255, 256, -1, 1.5, '6'])),
    serviceUuids: maybe(pick([[0xfeaa], [0x180f, 0x1809], [], [0x10000], Array(10).fill(1), Array(12).fill(1), Array(16).fill(1), 'x'])),
    shortName: maybe(text()),
    completeName: maybe(pick([text(), 5])),
    txPower: maybe(pick([0, -128, 127, 128, -20])),
    manufacturerData: maybe(pick([{ companyId: 0x59, data: bytes(rand(8)) }, { companyId: 0x10000 },
      { companyId: 1, data: new DataView(new ArrayBuffer(2)) }, { companyId: 7 }])),
    services: maybe(Array.from({ length: rand(4) }, service)),
  });
  const clean = (f) => Object.fromEntries(Object.entries(f).filter(([, v]) => v !== undefined));

  test('random fields, valid and not, give the same bytes or the same refusal', () => {
    for (let k = 0; k < 3000; k++) {
      const fields = clean(randomFields());
      for (const [fn, mode] of calls) {
        assert.deepEqual(outcome(() => adv[fn](fields)), outcome(() => nativeBuild(mode, fields)),
          withSeed(`${fn}(${JSON.stringify(fields)})`));
      }
    }
  });

  test('lists read once, and fields of hostile types', () => {
    let reads = 0;
    const counted = [Buffer.from('020a04', 'hex')];
    Object.defineProperty(counted, 0, { get: () => { reads += 1; return Buffer.from('020a04', 'hex'); } });
    assert.deepEqual(adv.advertisingData({ services: counted }), Buffer.from('020a04', 'hex'));
    assert.equal(reads, 1, 'each element is read once');
    const hostile = [
      { macAddress: new Proxy(Buffer.from('c0ffee000001', 'hex'), {}) },
      { shortName: new String('ab') },
      { services: [new Proxy(Buffer.from('020a04', 'hex'), {})] },
      { services: [{}] },
      { serviceUuids: [0xfeaa, { valueOf: () => 1 }] },
      { manufacturerData: { companyId: 1, data: [1, 2] } },
    ];
    for (const fields of hostile) {
      for (const [fn, mode] of calls) {
        const f = { macAddress: 'C0:FF:EE:00:00:01', ...fields };
        assert.deepEqual(outcome(() => adv[fn](f)), outcome(() => nativeBuild(mode, f)), `${fn} of ${Object.keys(fields)}`);
      }
    }
  });
});

describe('the capture writer: script and native agree', () => {
  // A BLE advertisement as the virtual air reports it, and raw packets.
  const blePacket = (time, length) => {
    const pdu = bytes(length);
    pdu[1] = Math.max(0, length - 2);
    const frame = adv.radioFrame(pdu, 37);
    return { time, frequency: 2402, dataRate: DataRate.Mbps1, bits: Buffer.concat([Buffer.from('6b7d9171', 'hex'), frame]),
      bitLength: 32 + frame.length * 8 };
  };
  const rawPacket = (time) => {
    const bitLength = rand(300);
    return { time, frequency: 2400 + rand(128), dataRate: rand(3), bits: bytes(Math.ceil(bitLength / 8) + rand(3)), bitLength };
  };

  test('random captures, and packets that end anywhere in a BLE header', () => {
    for (let run = 0; run < 20; run++) {
      const packets = Array.from({ length: rand(50) }, (_, i) => (rand(2) ? blePacket(i * 1000, 2 + rand(28)) : rawPacket(i * 7 + rand(2 ** 40))));
      const cut = blePacket(5, 20);
      for (let bits = 0; bits <= 64; bits += 1 + rand(8)) packets.push({ ...cut, bitLength: bits, bits: cut.bits.subarray(0, Math.ceil(bits / 8)) });
      assert.deepEqual(toPcap(packets), nativeSim.toPcap(packets), withSeed(`capture ${run}`));
    }
  });

  test('packets of hostile shapes get the native answer', () => {
    const p = rawPacket(3);
    const rows = [
      ['time inherited', Object.assign(Object.create({ time: 99 }), { ...p, time: undefined })],
      ['bits inherited', Object.assign(Object.create({ bits: p.bits }), { ...p, bits: undefined })],
      ['a DataView of bits', { ...p, bits: new DataView(p.bits.buffer, p.bits.byteOffset, p.bits.length) }],
      ['a time past 2^53', { ...p, time: 2 ** 60 }],
      ['a fractional frequency', { ...p, frequency: 2402.5 }],
      ['a bitLength past the bits', { ...p, bitLength: p.bits.length * 8 + 1 }],
      ['null', null],
    ];
    for (const [name, packet] of rows) {
      assert.deepEqual(outcome(() => toPcap([packet])), outcome(() => nativeSim.toPcap([packet])), name);
    }
    // A field that only Object.prototype holds is missing, as it is natively.
    const { time, ...noTime } = p;
    const { bits, ...noBits } = p;
    for (const [key, value, packet] of [['time', 99, noTime], ['bits', bits, noBits]]) {
      Object.prototype[key] = value; // eslint-disable-line no-extend-native
      try {
        assert.deepEqual(outcome(() => toPcap([packet])), outcome(() => nativeSim.toPcap([packet])), `Object.prototype.${key}`);
      } finally {
        delete Object.prototype[key];
      }
    }
    void time;
  });
});
