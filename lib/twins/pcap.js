'use strict';
// Script twin of to_pcap in radio/sim/pcap.cpp (the capture file of vantri/sim's
// toPcap), held equal to it by test/twins.test.js. It writes the capture in
// one pass over the packets, for the packets the radios report, where the
// native writer would first have to read every field through Node-API;
// anything else (a field missing or of another type, a list too long) goes to
// the native writer, which gives the same file or the documented error.
const { Buffer } = require('node:buffer');
const load = require('../load');
const advertising = require('../advertising');

const native = load.entry('sim').toPcap;
const own = Object.prototype.hasOwnProperty;
const objectPrototype = Object.prototype;
const { getPrototypeOf } = Object;

const MAX_TIME = 2 ** 53;
const MAX_PACKETS = Math.floor(2 ** 30 / 40);
// 8E89BED6 as the transceiver sends it.
const [ACCESS_ON_AIR_0, ACCESS_ON_AIR_1, ACCESS_ON_AIR_2, ACCESS_ON_AIR_3] = [0x6b, 0x7d, 0x91, 0x71];
const HEADER = Buffer.from(
  // Section Header Block (28 bytes), then an Interface Description Block (20
  // bytes) for LINKTYPE_BLUETOOTH_LE_LL (251) and one for LINKTYPE_USER0 (147).
  '0a0d0d0a1c0000004d3c2b1a01000000ffffffffffffffff1c000000' +
  '0100000014000000fb000000000000001400000001000000140000009300000000000000' + '14000000', 'hex');
const REVERSED = Uint8Array.from({ length: 256 }, (_, b) => {
  let r = 0;
  for (let i = 0; i < 8; i++) r |= ((b >> i) & 1) << (7 - i);
  return r;
});
// The whitening sequence of each advertising channel, by its frequency's
// offset from the lowest one: the codec's own, as it whitens zeros (a PDU of
// 257 bytes and its CRC, in words). whiteAt gives a channel's first word in
// whiteWords, -1 for a frequency between the channels.
const LOWEST = Math.min(...advertising.channels.map((c) => c.frequency));
const HIGHEST = Math.max(...advertising.channels.map((c) => c.frequency));
const WHITE_WORDS = 260 / 4;
const whiteAt = new Int32Array(HIGHEST - LOWEST + 1).fill(-1);
const whiteWords = new Uint32Array(advertising.channels.length * WHITE_WORDS);
const whiteBytes = new Uint8Array(whiteWords.buffer);
advertising.channels.forEach((c, k) => {
  whiteAt[c.frequency - LOWEST] = k * WHITE_WORDS;
  whiteBytes.set(advertising.whiten(Buffer.alloc(WHITE_WORDS * 4), c.index), k * WHITE_WORDS * 4);
});

const LITTLE_ENDIAN = require('node:os').endianness() === 'LE';

// The file is written as the packets are read, so that each packet's bits
// are copied before the next packet's getters run. Room is made at the first
// packet for all of them at its size, the size of every packet of a radio's
// list, so that the file is made once at its size; a packet that does not
// fit makes room for the packets left at its size. Past the longest block the
// transceiver sends, the packets left are counted at that size.
const LONGEST_BLOCK = 32 + 8 + 44;
const EMPTY = Buffer.alloc(0);
const EMPTY_WORDS = new Uint32Array(0);

function grown(out, at, block, left) {
  const needed = at + block + left * Math.min(block, LONGEST_BLOCK);
  if (at === HEADER.length) {
    const next = Buffer.allocUnsafe(needed);
    HEADER.copy(next, 0);
    return next;
  }
  const next = Buffer.allocUnsafe(Math.max(needed, 2 * out.length));
  out.copy(next, 0, 0, at);
  return next;
}

function toPcap(packets) {
  if (!LITTLE_ENDIAN || !Array.isArray(packets) || packets.length > MAX_PACKETS) return native(packets);
  const plainSafe = !(('time' in objectPrototype) || ('frequency' in objectPrototype) || ('dataRate' in objectPrototype) ||
    ('bitLength' in objectPrototype) || ('bits' in objectPrototype));
  let out = EMPTY;
  let words = EMPTY_WORDS;
  let at = HEADER.length;
  for (let i = 0; i < packets.length; i++) {
    const p = packets[i];
    if (typeof p !== 'object' || p === null) return native(packets);
    // Own fields only, as the native writer reads them: one only inherited
    // is missing there. A plain object inherits none while Object.prototype
    // holds none of them, which is asked once a call. Asking for `bits`
    // first, which reads no value, lets the prototype be known from the
    // object's shape rather than looked up.
    const plain = plainSafe && 'bits' in p && getPrototypeOf(p) === objectPrototype;
    if (!plain && (!own.call(p, 'frequency') || !own.call(p, 'dataRate') || !own.call(p, 'bitLength') ||
        !own.call(p, 'bits'))) {
      return native(packets);
    }
    // In the order the native writer reads them, each once.
    const given = plain || own.call(p, 'time') ? p.time : undefined;
    const frequency = p.frequency;
    const dataRate = p.dataRate;
    const bitLength = p.bitLength;
    const bits = p.bits;
    const time = given === undefined ? 0 : given;
    // Whole numbers in range only: (x & 0xffff) === x holds for 0 to 65535.
    if (typeof time !== 'number' || !(time >= 0 && time <= MAX_TIME) || (frequency & 0xffff) !== frequency ||
        (dataRate !== 0 && dataRate !== 1 && dataRate !== 2) || bitLength >>> 0 !== bitLength ||
        !(bits instanceof Uint8Array) || bitLength > bits.length * 8) {
      return native(packets);
    }
    // A BLE packet: on an advertising channel, starting with the advertising
    // access address; its record is cut to the length its PDU header gives.
    const white = frequency >= LOWEST && frequency <= HIGHEST && bitLength >= 32 && bits.length >= 4 &&
      bits[0] === ACCESS_ON_AIR_0 && bits[1] === ACCESS_ON_AIR_1 && bits[2] === ACCESS_ON_AIR_2 &&
      bits[3] === ACCESS_ON_AIR_3 ? whiteAt[frequency - LOWEST] : -1;
    const ble = white >= 0;
    let length;
    if (ble) {
      let pdu = Math.min(bitLength >>> 3, bits.length) - 4;
      if (pdu >= 2) pdu = Math.min(pdu, 2 + (REVERSED[bits[5]] ^ whiteBytes[4 * white + 1]) + 3);
      length = 4 + pdu;
    } else {
      length = 8 + (bitLength >>> 3) + ((bitLength & 7) === 0 ? 0 : 1);
    }
    const padded = (length + 3) & ~3;
    const block = 32 + padded;
    if (at + block > out.length) {
      out = grown(out, at, block, packets.length - i - 1);
      words = new Uint32Array(out.buffer, out.byteOffset, out.length >>> 2);
    }
    const w = at >>> 2;
    const us = Math.trunc(time);
    words[w] = 6; // Enhanced Packet Block
    words[w + 1] = block;
    words[w + 2] = ble ? 0 : 1;
    words[w + 3] = us < 2 ** 32 ? 0 : Math.floor(us / 2 ** 32);
    words[w + 4] = us; // a Uint32Array keeps it modulo 2^32
    words[w + 5] = length;
    words[w + 6] = length;
    const r = at + 28;
    const end = w + 7 + (padded >>> 2); // the block's closing length
    if (ble && bits.length <= padded + 4) {
      // The bits copied as they are, at most into the closing length, and
      // then reversed and de-whitened where they lie, a word at a time: the
      // PDU starts on a word of the file, whose bytes are in little-endian
      // order. A word's bits are reversed within each byte by swapping
      // halves, pairs and single bits.
      out.set(bits, r);
      words[w + 7] = 0x8e89bed6;
      const xorWords = whiteWords;
      for (let j = w + 8, k = white; j < end; j++, k++) {
        let x = words[j];
        x = ((x >>> 4) & 0x0f0f0f0f) | ((x & 0x0f0f0f0f) << 4);
        x = ((x >>> 2) & 0x33333333) | ((x & 0x33333333) << 2);
        x = ((x >>> 1) & 0x55555555) | ((x & 0x55555555) << 1);
        words[j] = x ^ xorWords[k];
      }
      // The record's padding, and whatever of the bits lay past the record.
      if (padded !== length) words[end - 1] &= 0xffffffff >>> (8 * (padded - length));
    } else if (ble) {
      if (padded !== length) words[end - 1] = 0;
      words[w + 7] = 0x8e89bed6;
      const n = length - 4;
      for (let k = 0; k < n; k++) out[r + 4 + k] = REVERSED[bits[4 + k]] ^ whiteBytes[4 * white + k];
    } else {
      if (padded !== length) words[end - 1] = 0; // the record's last word, with its padding
      words[w + 7] = frequency | (dataRate << 16);
      words[w + 8] = bitLength;
      const bytes = length - 8;
      out.set(bytes === bits.length ? bits : bits.subarray(0, bytes), r + 8);
      // Bits past bitLength are padding, whatever the packet held there.
      if (bitLength % 8 !== 0) out[r + 8 + bytes - 1] &= 0xff00 >> (bitLength % 8);
    }
    words[end] = block;
    at += block;
  }
  return at === HEADER.length ? Buffer.from(HEADER) : out.subarray(0, at);
}

module.exports = { toPcap };
