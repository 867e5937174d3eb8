'use strict';
// The builders as a program would write them for itself, for the fields it
// knows it gives: tables where a table is the obvious way, and no checks but
// the format's (the data fits, a channel is an advertising one). The same
// bytes as the module's builders, checked equal before any timing; what a
// program would not give (unknown fields, values of other types) is not
// looked for. The services are the module's service objects, whose bytes a
// program reads from them.
const { Buffer } = require('node:buffer');
const { CRC_START, crcTable, reverse, whiteningBytes } = require('./js_radio_frame.js');

// A frame is one payload of the chip: 32 bytes, of which the PDU's header,
// its address and the CRC take 11.
const MAX_FRAME = 32;
const MAX_DATA = MAX_FRAME - 11;

const HEX = new Int8Array(128);
for (let i = 0; i < 10; i++) HEX[48 + i] = i;
for (let i = 0; i < 6; i++) HEX[65 + i] = HEX[97 + i] = 10 + i;
const hexByte = (text, at) => (HEX[text.charCodeAt(at)] << 4) | HEX[text.charCodeAt(at + 1)];

// Each channel's whitening, bit-reversed as the frame goes out.
const XOR = [];
for (const ch of [37, 38, 39]) XOR[ch] = whiteningBytes(ch, MAX_FRAME).map((b) => reverse[b]);

function structure(out, at, type, text) {
  const n = out.write(text, at + 2, 'utf8');
  out[at] = n + 1;
  out[at + 1] = type;
  return at + 2 + n;
}

function build(fields, header) {
  const { macAddress, randomAddress = true, flags, serviceUuids, shortName, completeName, txPower, manufacturerData,
    services } = fields;
  let length = 0;
  if (flags !== undefined) length += 3;
  if (serviceUuids !== undefined) length += 2 + 2 * serviceUuids.length;
  if (shortName !== undefined) length += 2 + Buffer.byteLength(shortName);
  if (completeName !== undefined) length += 2 + Buffer.byteLength(completeName);
  if (txPower !== undefined) length += 3;
  if (manufacturerData !== undefined) length += 4 + manufacturerData.data.length;
  let parts = null;
  if (services !== undefined) {
    parts = services.map((s) => (ArrayBuffer.isView(s) ? s : s.buffer));
    for (const p of parts) length += p.length;
  }
  if (length > MAX_DATA) throw new RangeError('the advertising data does not fit');
  let at = header ? 8 : 0;
  const out = Buffer.allocUnsafe(at + length);
  if (header) {
    out[0] = randomAddress ? 0x42 : 0x02;
    out[1] = 6 + length;
    for (let i = 0; i < 6; i++) out[7 - i] = hexByte(macAddress, 3 * i);
  }
  if (flags !== undefined) {
    out[at] = 2;
    out[at + 1] = 0x01;
    out[at + 2] = flags;
    at += 3;
  }
  if (serviceUuids !== undefined) {
    out[at++] = 1 + 2 * serviceUuids.length;
    out[at++] = 0x03;
    for (const uuid of serviceUuids) {
      out[at++] = uuid & 0xff;
      out[at++] = uuid >> 8;
    }
  }
  if (shortName !== undefined) at = structure(out, at, 0x08, shortName);
  if (completeName !== undefined) at = structure(out, at, 0x09, completeName);
  if (txPower !== undefined) {
    out[at] = 2;
    out[at + 1] = 0x0a;
    out[at + 2] = txPower & 0xff;
    at += 3;
  }
  if (manufacturerData !== undefined) {
    const { companyId, data } = manufacturerData;
    out[at] = 3 + data.length;
    out[at + 1] = 0xff;
    out[at + 2] = companyId & 0xff;
    out[at + 3] = companyId >> 8;
    out.set(data, at + 4);
    at += 4 + data.length;
  }
  if (parts !== null) {
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
  }
  return out;
}

function radioFrame(pdu, channel, target) {
  const x = XOR[channel];
  if (x === undefined) throw new RangeError('channel must be 37, 38 or 39');
  const n = pdu.length;
  if (n + 3 > MAX_FRAME) throw new RangeError('the PDU does not fit in a frame');
  const out = target === undefined ? Buffer.allocUnsafe(n + 3) : target;
  let crc = CRC_START;
  for (let i = 0; i < n; i++) {
    const b = pdu[i];
    crc = (crc >>> 8) ^ crcTable[(crc ^ b) & 0xff];
    out[i] = reverse[b] ^ x[i];
  }
  out[n] = reverse[crc & 0xff] ^ x[n];
  out[n + 1] = reverse[(crc >>> 8) & 0xff] ^ x[n + 1];
  out[n + 2] = reverse[crc >>> 16] ^ x[n + 2];
  return out;
}

module.exports = {
  advertisingData: (fields) => build(fields, false),
  advertisingPdu: (fields) => build(fields, true),
  radioFrame,
};
