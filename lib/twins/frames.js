'use strict';
// Script twin of the link-layer functions of ble/advertising.cpp: crc24,
// whiten, write_radio_frame and read_radio_frame, for short Uint8Arrays.
// Held equal to them by test/twins.test.js (random inputs around the cut-over
// lengths, and hostile types). For inputs this short one crossing into native
// code costs about what the whole job costs here. The tables come from the
// native functions themselves; whatever these paths do not take (a view other
// than a Uint8Array, a long input, a channel or CRC init that may be refused)
// goes to native code, with its refusals.
const { Buffer } = require('node:buffer');

// The inputs the script paths take: a frame's worth and some.
const SHORT = 64;

// The intrinsic getters: a subclass or a proxy cannot make them lie.
const typedArrayProto = Object.getPrototypeOf(Uint8Array.prototype);
const tagOf = Object.getOwnPropertyDescriptor(typedArrayProto, Symbol.toStringTag).get;
const lengthOf = Object.getOwnPropertyDescriptor(typedArrayProto, 'length').get;
const bufferOf = Object.getOwnPropertyDescriptor(typedArrayProto, 'buffer').get;
const offsetOf = Object.getOwnPropertyDescriptor(typedArrayProto, 'byteOffset').get;
const isBytes = (v) => tagOf.call(v) === 'Uint8Array';

function twins(native, scratch, copyOut) {
  const maxFrame = native.maxFrameLength;
  const { crcLength, crcInit: CRC_INIT, maxPduLength, channelIndices } = native.frameLayout;
  const WHITE_LENGTH = maxPduLength + crcLength; // the longest PDU a header announces, and its CRC
  const white = new Uint8Array(channelIndices * WHITE_LENGTH);
  {
    const zeros = Buffer.alloc(WHITE_LENGTH);
    for (let i = 0; i < channelIndices; i++) {
      white.set(native.whiten(zeros, i, Buffer.allocUnsafe(WHITE_LENGTH)), i * WHITE_LENGTH);
    }
  }
  const crcTable = new Int32Array(256);
  {
    const one = Buffer.alloc(1);
    for (let b = 0; b < 256; b++) {
      one[0] = b;
      const c = native.crc24(one, 0, Buffer.allocUnsafe(3));
      crcTable[b] = c[0] | (c[1] << 8) | (c[2] << 16);
    }
  }
  const reversed = new Uint8Array(256);
  for (let b = 0; b < 256; b++) {
    let r = 0;
    for (let k = 0; k < 8; k++) r |= ((b >> k) & 1) << (7 - k);
    reversed[b] = r;
  }
  const reverse24 = (v) => (reversed[v & 0xff] << 16) | (reversed[(v >> 8) & 0xff] << 8) | reversed[v >>> 16];
  const CRC_START = reverse24(CRC_INIT);
  const crcOf = (bytes, n, state) => {
    let crc = state;
    for (let i = 0; i < n; i++) crc = (crc >>> 8) ^ crcTable[(crc ^ bytes[i]) & 0xff];
    return crc;
  };
  // The advertising channel's index into `white`, or -1.
  const whiteAt = new Int32Array(channelIndices).fill(-1);
  for (const { index } of native.channels) whiteAt[index] = index * WHITE_LENGTH;
  const advertisingWhite = (channel) => (channel >>> 0 === channel && channel < channelIndices ? whiteAt[channel] : -1);

  // What the PDU's bytes meet on air, bits reversed: reversing a byte and then
  // its whitening byte is the same as the reverse of the whitened byte.
  const airWhite = white.map((b) => reversed[b]);
  // The CRC four bytes at a time: crcAhead[k][x] is the register after byte x
  // and k zero bytes more. The register is 24 bits wide, so the fourth byte
  // meets none of it: the chain of dependent look-ups is one per four bytes,
  // not one per byte.
  const crcAhead = [crcTable];
  for (let k = 1; k < 4; k++) {
    const last = crcAhead[k - 1];
    crcAhead.push(last.map((c) => (c >>> 8) ^ crcTable[c & 0xff]));
  }
  const [crc0, crc1, crc2, crc3] = crcAhead;
  function frameInto(pdu, n, w, out) {
    // The tables as locals: the loop then loads them once, not from the
    // closure at every byte.
    const t0 = crc0;
    const t1 = crc1;
    const t2 = crc2;
    const t3 = crc3;
    const reverse = reversed;
    const onAir = airWhite;
    let crc = CRC_START;
    let i = 0;
    // Four bytes read before any is written: a target that starts before the
    // PDU stays behind what was read.
    for (; i + 4 <= n; i += 4) {
      const b0 = pdu[i];
      const b1 = pdu[i + 1];
      const b2 = pdu[i + 2];
      const b3 = pdu[i + 3];
      const v = crc ^ b0 ^ (b1 << 8) ^ (b2 << 16);
      crc = t3[v & 0xff] ^ t2[(v >>> 8) & 0xff] ^ t1[v >>> 16] ^ t0[b3];
      const x = w + i;
      out[i] = reverse[b0] ^ onAir[x];
      out[i + 1] = reverse[b1] ^ onAir[x + 1];
      out[i + 2] = reverse[b2] ^ onAir[x + 2];
      out[i + 3] = reverse[b3] ^ onAir[x + 3];
    }
    for (; i < n; i++) {
      const b = pdu[i];
      crc = (crc >>> 8) ^ t0[(crc ^ b) & 0xff];
      out[i] = reverse[b] ^ onAir[w + i];
    }
    out[n] = reverse[crc & 0xff] ^ onAir[w + n];
    out[n + 1] = reverse[(crc >>> 8) & 0xff] ^ onAir[w + n + 1];
    out[n + 2] = reverse[crc >>> 16] ^ onAir[w + n + 2];
    return out;
  }

  // A frame without a target goes into a Buffer made here. A Uint8Array
  // target long enough is framed into here too, unless it starts within the
  // PDU past its first byte; any other target takes the native path, which
  // frames aside where it must, and gives the refusals. A typed array's
  // element is read without running script code: reading one first lets
  // what follows read its length and offset inline.
  function radioFrame(pdu, channel, target) {
    if (isBytes(pdu) && pdu[0] !== undefined) {
      const n = lengthOf.call(pdu);
      if (n + crcLength <= maxFrame) {
        const w = advertisingWhite(channel);
        if (target === undefined) {
          const out = Buffer.allocUnsafe(n + crcLength);
          return w < 0 ? native.radioFrame(pdu, channel, out) : frameInto(pdu, n, w, out);
        }
        if (w >= 0 && isBytes(target) && target[0] !== undefined && lengthOf.call(target) >= n + crcLength &&
          framesSafely(pdu, n, target)) {
          return frameInto(pdu, n, w, target);
        }
      }
    } else if (target === undefined && ArrayBuffer.isView(pdu) && pdu.byteLength + crcLength <= maxFrame) {
      return native.radioFrame(pdu, channel, Buffer.allocUnsafe(pdu.byteLength + crcLength));
    }
    return native.radioFrame(pdu, channel, target);
  }

  // frameInto writes each byte after it read the PDU's byte there: a target
  // that starts at the PDU or before it only overwrites bytes already read,
  // as does one past its end. Views of two memories are apart whatever their
  // offsets, so the memories are compared only for a target that starts
  // within the PDU.
  function framesSafely(pdu, n, target) {
    const p = offsetOf.call(pdu);
    const t = offsetOf.call(target);
    return t <= p || p + n <= t || bufferOf.call(pdu) !== bufferOf.call(target);
  }

  function readRadioFrame(frame, channel) {
    const w = advertisingWhite(channel);
    if (w < 0 || !isBytes(frame) || lengthOf.call(frame) > SHORT) {
      const n = native.readRadioFrame(frame, channel, scratch);
      return n < 0 ? null : copyOut(0, n);
    }
    const size = lengthOf.call(frame);
    if (size < 2) return null;
    const type = (reversed[frame[0]] ^ white[w]) & 0x0f;
    const payload = reversed[frame[1]] ^ white[w + 1];
    const n = 2 + payload;
    // An extended PDU needs only its extended header's length byte.
    if (payload < (type === 7 || type === 8 ? 1 : 6) || size < n + crcLength) return null;
    const pdu = Buffer.allocUnsafe(n);
    let crc = CRC_START;
    for (let i = 0; i < n; i++) {
      const b = reversed[frame[i]] ^ white[w + i];
      pdu[i] = b;
      crc = (crc >>> 8) ^ crcTable[(crc ^ b) & 0xff];
    }
    const got = (reversed[frame[n]] ^ white[w + n]) | ((reversed[frame[n + 1]] ^ white[w + n + 1]) << 8) |
      ((reversed[frame[n + 2]] ^ white[w + n + 2]) << 16);
    return got === crc ? pdu : null;
  }

  function crcBytes(crc) {
    const out = Buffer.allocUnsafe(3);
    out[0] = crc & 0xff;
    out[1] = (crc >>> 8) & 0xff;
    out[2] = crc >>> 16;
    return out;
  }

  function crc24(bytes, init) {
    if (isBytes(bytes) && lengthOf.call(bytes) <= SHORT) {
      if (init === undefined) return crcBytes(crcOf(bytes, lengthOf.call(bytes), CRC_START));
      if (init >>> 0 === init && init <= 0xffffff) return crcBytes(crcOf(bytes, lengthOf.call(bytes), reverse24(init)));
    }
    return native.crc24(bytes, init, Buffer.allocUnsafe(3));
  }

  function whiten(bytes, channelIndex) {
    if (isBytes(bytes) && channelIndex >>> 0 === channelIndex && channelIndex < channelIndices) {
      const n = lengthOf.call(bytes);
      if (n <= SHORT) {
        const out = Buffer.allocUnsafe(n);
        const w = channelIndex * WHITE_LENGTH;
        for (let i = 0; i < n; i++) out[i] = bytes[i] ^ white[w + i];
        return out;
      }
    }
    // A value that is no view gets the native conversion's refusal.
    const out = ArrayBuffer.isView(bytes) ? Buffer.allocUnsafe(bytes.byteLength) : undefined;
    return native.whiten(bytes, channelIndex, out);
  }

  return { radioFrame, readRadioFrame, crc24, whiten };
}

module.exports = { twins };
