'use strict';
// radioFrame in plain JavaScript, table-driven, for comparison with the native
// function: the CRC-24 one table look-up per byte, and the whitening and the
// bit reversal folded into one XOR table per channel (whitening is a fixed
// sequence per channel, and reversing bits distributes over XOR).

const CRC_INIT = 0x555555;
const CRC_POLY_REFLECTED = 0xda6000; // x^24 + x^10 + x^9 + x^6 + x^4 + x^3 + x + 1, least significant bit first
const CHANNELS = [37, 38, 39];
const MAX_FRAME = 32;

const reverse = new Uint8Array(256);
for (let i = 0; i < 256; i++) {
  let r = 0;
  for (let b = 0; b < 8; b++) if (i & (1 << b)) r |= 0x80 >> b;
  reverse[i] = r;
}

const crcTable = new Int32Array(256);
for (let i = 0; i < 256; i++) {
  let c = i;
  for (let b = 0; b < 8; b++) c = c & 1 ? (c >>> 1) ^ CRC_POLY_REFLECTED : c >>> 1;
  crcTable[i] = c;
}

const reflect24 = (v) => {
  let r = 0;
  for (let b = 0; b < 24; b++) if (v & (1 << b)) r |= 1 << (23 - b);
  return r;
};
const CRC_START = reflect24(CRC_INIT);

// The whitening sequence of a channel index, `length` bytes, first bit
// lowest: the LFSR x^7 + x^4 + 1, position 0 set and positions 1 to 6 the
// index (most significant bit in position 1), one output bit per data bit.
function whiteningBytes(index, length) {
  const pos = [1, (index >> 5) & 1, (index >> 4) & 1, (index >> 3) & 1, (index >> 2) & 1, (index >> 1) & 1, index & 1];
  const out = new Uint8Array(length);
  for (let i = 0; i < length; i++) {
    let byte = 0;
    for (let b = 0; b < 8; b++) {
      const bit = pos[6];
      byte |= bit << b;
      for (let k = 6; k > 0; k--) pos[k] = pos[k - 1];
      pos[0] = bit;
      pos[4] ^= bit;
    }
    out[i] = byte;
  }
  return out;
}
// Already bit-reversed, as the frame goes out most significant bit first.
const whiteningXor = (index) => whiteningBytes(index, MAX_FRAME).map((byte) => reverse[byte]);
const xorTables = [];
for (const ch of CHANNELS) xorTables[ch] = whiteningXor(ch);

function radioFrame(pdu, channel, target) {
  if (!(pdu instanceof Uint8Array)) throw new TypeError('pdu must be a Buffer');
  const x = xorTables[channel];
  if (x === undefined) throw new RangeError('channel must be 37, 38 or 39');
  const n = pdu.length;
  if (n < 2 || n + 3 > MAX_FRAME) throw new RangeError('the PDU does not fit in a frame');
  let out;
  if (target === undefined) {
    out = Buffer.allocUnsafe(n + 3);
  } else {
    if (!(target instanceof Uint8Array) || target.length < n + 3) throw new RangeError('target is too short');
    out = target;
  }
  let crc = CRC_START;
  for (let i = 0; i < n; i++) {
    const b = pdu[i];
    crc = (crc >>> 8) ^ crcTable[(crc ^ b) & 0xff];
    out[i] = reverse[b] ^ x[i];
  }
  out[n] = reverse[crc & 0xff] ^ x[n];
  out[n + 1] = reverse[(crc >>> 8) & 0xff] ^ x[n + 1];
  out[n + 2] = reverse[(crc >>> 16) & 0xff] ^ x[n + 2];
  return out;
}

// The tables serve the other plain-JS functions of the benchmarks too.
module.exports = { radioFrame, whiteningBytes, CRC_INIT, CHANNELS, MAX_FRAME, reverse, crcTable, reflect24, CRC_START };
