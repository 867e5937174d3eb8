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
const ACCESS_ON_AIR = [0x6b, 0x7d, 0x91, 0x71]; // 8E89BED6 as the transceiver sends it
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
// 257 bytes and its CRC). Made at the first BLE packet.
const LOWEST = Math.min(...advertising.channels.map((c) => c.frequency));
const HIGHEST = Math.max(...advertising.channels.map((c) => c.frequency));
// Each sequence also as words, and two bytes reversed at once: the records
// are written a word at a time.
let whitening = null;
let whiteningWords = null;
let REVERSED_PAIRS = null;
function whiteningOf(frequency) {
  if (whitening === null) {
    whitening = new Array(HIGHEST - LOWEST + 1).fill(null);
    whiteningWords = new Array(HIGHEST - LOWEST + 1).fill(null);
    for (const c of advertising.channels) {
      const bytes = advertising.whiten(Buffer.alloc(260), c.index);
      whitening[c.frequency - LOWEST] = bytes;
      whiteningWords[c.frequency - LOWEST] = new Uint32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + 260));
    }
    REVERSED_PAIRS = Uint16Array.from({ length: 65536 }, (_, v) => REVERSED[v & 0xff] | (REVERSED[v >> 8] << 8));
  }
  return whitening[frequency - LOWEST];
}

const LITTLE_ENDIAN = require('node:os').endianness() === 'LE';

// The whitening of a BLE packet's channel, or null for a packet of another kind.
function bleWhitening(bits, bitLength, frequency) {
  if (frequency < LOWEST || frequency > HIGHEST || bitLength < 32 || bits.length < 4 || bits[0] !== ACCESS_ON_AIR[0] ||
      bits[1] !== ACCESS_ON_AIR[1] || bits[2] !== ACCESS_ON_AIR[2] || bits[3] !== ACCESS_ON_AIR[3]) {
    return null;
  }
  return whiteningOf(frequency);
}

// The record's length: a BLE record is cut to the length its PDU header gives.
function bleRecordLength(bits, bitLength, xor) {
  let pdu = Math.min(bitLength >>> 3, bits.length) - 4;
  if (pdu >= 2) pdu = Math.min(pdu, 2 + (REVERSED[bits[5]] ^ xor[1]) + 3);
  return 4 + pdu;
}


// The file is written as the packets are read, so that each packet's bits
// are copied before the next packet's getters run. Room is made for packets
// of the longest kind the transceiver sends, and grows for longer ones.
const LONGEST_BLOCK = 32 + 8 + 44;

function grown(out, needed) {
  const next = Buffer.allocUnsafe(Math.max(needed, 2 * out.length));
  out.copy(next);
  return next;
}

function toPcap(packets) {
  if (!LITTLE_ENDIAN || !Array.isArray(packets) || packets.length > MAX_PACKETS) return native(packets);
  const plainSafe = !(('time' in objectPrototype) || ('frequency' in objectPrototype) || ('dataRate' in objectPrototype) ||
    ('bitLength' in objectPrototype) || ('bits' in objectPrototype));
  let out = Buffer.allocUnsafe(HEADER.length + packets.length * LONGEST_BLOCK);
  let words = new Uint32Array(out.buffer, out.byteOffset, out.length >>> 2);
  HEADER.copy(out, 0);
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
    const xor = bleWhitening(bits, bitLength, frequency);
    const ble = xor !== null;
    const length = ble ? bleRecordLength(bits, bitLength, xor) : 8 + Math.ceil(bitLength / 8);
    const padded = (length + 3) & ~3;
    const block = 32 + padded;
    if (at + block > out.length) {
      out = grown(out, at + block);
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
    if (padded !== length) words[w + 6 + (padded >>> 2)] = 0; // the record's last word, with its padding
    words[w + 7 + (padded >>> 2)] = block;
    const r = at + 28;
    if (ble) {
      words[w + 7] = 0x8e89bed6;
      // A word at a time: the PDU starts on a word of the file, whose bytes
      // are in little-endian order; the last word's tail byte by byte, after
      // its padding was cleared.
      const n = length - 4;
      const first = w + 8;
      const xorWords = whiteningWords[frequency - LOWEST];
      let k = 0;
      for (; k + 4 <= n; k += 4) {
        words[first + (k >>> 2)] = (REVERSED_PAIRS[bits[4 + k] | (bits[5 + k] << 8)] |
          (REVERSED_PAIRS[bits[6 + k] | (bits[7 + k] << 8)] << 16)) ^ xorWords[k >>> 2];
      }
      for (; k < n; k++) out[r + 4 + k] = REVERSED[bits[4 + k]] ^ xor[k];
    } else {
      words[w + 7] = frequency | (dataRate << 16);
      words[w + 8] = bitLength;
      const bytes = length - 8;
      out.set(bytes === bits.length ? bits : bits.subarray(0, bytes), r + 8);
      // Bits past bitLength are padding, whatever the packet held there.
      if (bitLength % 8 !== 0) out[r + 8 + bytes - 1] &= 0xff00 >> (bitLength % 8);
    }
    at += block;
  }
  return out.subarray(0, at);
}

module.exports = { toPcap };
