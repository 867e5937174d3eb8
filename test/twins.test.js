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
  });
});
