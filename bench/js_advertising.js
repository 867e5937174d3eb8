'use strict';
// The advertising functions in plain JavaScript, as a program would write them
// instead of calling the module: the same results (checked equal before any
// timing) and the same checks, table-driven where a table is the obvious way.
// Refusals are plain errors: only the successful path is timed.
const { BatteryService, TemperatureService, UrlService } = require('../lib/index');
const { radioFrame, whiteningBytes, CRC_INIT, CHANNELS, MAX_FRAME, reverse, crcTable, reflect24, CRC_START } = require('./js_radio_frame.js');

const MAX_DATA = 21;

const fail = (message) => { throw new RangeError(message); };

// --- Link layer --------------------------------------------------------------

function crcState(bytes, start, end, state) {
  let crc = state;
  for (let i = start; i < end; i++) crc = (crc >>> 8) ^ crcTable[(crc ^ bytes[i]) & 0xff];
  return crc;
}

function crc24(bytes, init = CRC_INIT) {
  if (!ArrayBuffer.isView(bytes)) throw new TypeError('bytes must be a Buffer');
  if (init > 0xffffff) fail('CRC init does not fit in 24 bits');
  const crc = crcState(bytes, 0, bytes.length, init === CRC_INIT ? CRC_START : reflect24(init));
  const out = Buffer.allocUnsafe(3);
  out[0] = crc & 0xff;
  out[1] = (crc >>> 8) & 0xff;
  out[2] = crc >>> 16;
  return out;
}

// The whitening bytes of each channel index, first bit lowest, for the
// longest PDU and its CRC.
const WHITE_LENGTH = 260;
const whiteTables = Array.from({ length: 40 }, (_, index) => whiteningBytes(index, WHITE_LENGTH));

function whiten(bytes, index) {
  if (!ArrayBuffer.isView(bytes)) throw new TypeError('bytes must be a Buffer');
  if (!(index >= 0 && index <= 39)) fail('channel index outside 0 to 39');
  const w = whiteTables[index | 0];
  if (bytes.length > WHITE_LENGTH) fail('longer than the table');
  const out = Buffer.allocUnsafe(bytes.length);
  for (let i = 0; i < bytes.length; i++) out[i] = bytes[i] ^ w[i];
  return out;
}

function readRadioFrame(frame, channel) {
  if (!ArrayBuffer.isView(frame)) throw new TypeError('frame must be a Buffer');
  if (!CHANNELS.includes(channel)) fail('not an advertising channel');
  const w = whiteTables[channel];
  if (frame.length < 2) return null;
  const length = 2 + (reverse[frame[1]] ^ w[1]);
  const type = (reverse[frame[0]] ^ w[0]) & 0x0f;
  if (length < (type === 7 || type === 8 ? 3 : 8) || frame.length < length + 3) return null;
  const pdu = Buffer.allocUnsafe(length);
  let crc = CRC_START;
  for (let i = 0; i < length; i++) {
    const b = reverse[frame[i]] ^ w[i];
    pdu[i] = b;
    crc = (crc >>> 8) ^ crcTable[(crc ^ b) & 0xff];
  }
  const got = (reverse[frame[length]] ^ w[length]) | ((reverse[frame[length + 1]] ^ w[length + 1]) << 8) |
    ((reverse[frame[length + 2]] ^ w[length + 2]) << 16);
  return got === crc ? pdu : null;
}

// --- Parsing -----------------------------------------------------------------

const SCHEMES = ['http://www.', 'https://www.', 'http://', 'https://'];
const EXPANSIONS = ['.com/', '.org/', '.edu/', '.net/', '.info/', '.biz/', '.gov/',
  '.com', '.org', '.edu', '.net', '.info', '.biz', '.gov'];
const URL_PIECES = Array.from({ length: 256 }, (_, b) => (b < EXPANSIONS.length ? EXPANSIONS[b] : String.fromCharCode(b)));

function decodeUrl(b, start, end) {
  let pos = start;
  let url = '';
  if (pos < end && b[pos] < SCHEMES.length) url = SCHEMES[b[pos++]];
  for (; pos < end; pos++) url += URL_PIECES[b[pos]];
  return url;
}

function readFloat(b, i) {
  const raw = b[i] | (b[i + 1] << 8) | (b[i + 2] << 16);
  if (raw === 0x7fffff || raw === 0x800000 || raw === 0x800001) return NaN;
  if (raw === 0x7ffffe) return Infinity;
  if (raw === 0x800002) return -Infinity;
  const mantissa = (raw << 8) >> 8;
  const exponent = (b[i + 3] << 24) >> 24;
  if (exponent >= 0 && exponent <= 22) return mantissa * 10 ** exponent;
  if (exponent < 0 && exponent >= -22) return mantissa / 10 ** -exponent;
  return Number(`${mantissa}e${exponent}`);
}

function copy(b, start, end) {
  const out = Buffer.allocUnsafe(end - start);
  for (let i = start; i < end; i++) out[i - start] = b[i];
  return out;
}
const address = (b, at) => {
  const out = Buffer.allocUnsafe(6);
  for (let i = 0; i < 6; i++) out[i] = b[at + 5 - i];
  return out;
};

function parsePdu(b) {
  if (!ArrayBuffer.isView(b)) throw new TypeError('pdu must be a Buffer');
  if (b.length < 2) return null;
  const end = 2 + b[1];
  if (end > b.length) return null;
  const type = b[0] & 0x0f;
  const txAdd = (b[0] & 0x40) !== 0;
  const rxAdd = (b[0] & 0x80) !== 0;
  let mac = -1;
  let randomAddress = txAdd;
  let peer = -1;
  let peerRandom = null;
  let begin = end;
  let problems = 0;
  if (type === 7 || type === 8) {
    if (end < 3) return null;
    const headerEnd = 3 + (b[2] & 0x3f);
    if (headerEnd > end) return null;
    if (b[2] >> 6 === 3) problems |= 1 << 11;
    if (headerEnd > 3) {
      let fieldsEnd = 4;
      for (const [bit, size] of [[1, 6], [2, 6], [4, 1], [8, 2], [16, 3], [32, 18], [64, 1]]) if (b[3] & bit) fieldsEnd += size;
      if (fieldsEnd > headerEnd) problems |= 1 << 10;
      let pos = 4;
      if (b[3] & 1) {
        if (pos + 6 <= headerEnd) mac = pos;
        pos += 6;
      }
      if (b[3] & 2 && pos + 6 <= headerEnd) [peer, peerRandom] = [pos, rxAdd];
    }
    begin = headerEnd;
    if (type === 7 && headerEnd < end) problems |= 1 << 12;
  } else {
    if (end < 8) return null;
    const payload = end - 2;
    if (type > 8) problems |= 1;
    else if (type === 1 || type === 3 ? payload !== 12 : type === 5 ? payload !== 34 : payload > 37) problems |= 2;
    const second = end >= 14;
    if (type === 0 || type === 2 || type === 4 || type === 6) [mac, begin] = [2, 8];
    else if (type === 1) [mac, peer, peerRandom] = [2, second ? 8 : -1, rxAdd];
    else if (type === 3 || type === 5) [peer, peerRandom, mac, randomAddress] = [2, txAdd, second ? 8 : -1, rxAdd];
  }
  let flags = null; let shortName = null; let completeName = null; let txPower = null;
  let manufacturerData = null; let serviceUuids = null; let batteryCharge = null; let temperature = null; let url = null;
  let seen = 0;
  const structures = [];
  const serviceData = [];
  for (let pos = begin; pos < end;) {
    const length = b[pos];
    if (length === 0) break;
    if (length >= end - pos) {
      problems |= 4;
      break;
    }
    const t = b[pos + 1];
    const s = pos + 2;
    const e = pos + 1 + length;
    pos = e;
    if (t === 0x0a && e - s !== 1) problems |= 8;
    if (t === 0xff && e - s < 2) problems |= 32;
    if ((t === 0x02 || t === 0x03) && (e - s) % 2 !== 0) problems |= 64;
    if (t === 0x16) {
      const uuid = e - s >= 2 ? b[s] | (b[s + 1] << 8) : -1;
      if (uuid < 0) problems |= 16;
      else if (uuid === 0x180f && e - s !== 3) problems |= 128;
      else if (uuid === 0x1809 && e - s < 6) problems |= 256;
      else if (uuid === 0xfeaa && e - s < 4) problems |= 512;
    }
    structures.push({ type: t, data: copy(b, s, e) });
    const first = (bit) => !(seen & bit) && (seen |= bit);
    if (t === 0x01) { if (first(1) && e > s) flags = b[s]; }
    else if (t === 0x02 || t === 0x03) {
      if (first(2)) {
        serviceUuids = [];
        for (let i = s; i + 1 < e; i += 2) serviceUuids.push(b[i] | (b[i + 1] << 8));
      }
    } else if (t === 0x08) { if (first(4)) shortName = b.toString('utf8', s, e); }
    else if (t === 0x09) { if (first(8)) completeName = b.toString('utf8', s, e); }
    else if (t === 0x0a) { if (first(16) && e > s) txPower = (b[s] << 24) >> 24; }
    else if (t === 0xff) { if (first(32) && e - s >= 2) manufacturerData = { companyId: b[s] | (b[s + 1] << 8), data: copy(b, s + 2, e) }; }
    else if (t === 0x16 && e - s >= 2) {
      const uuid = b[s] | (b[s + 1] << 8);
      serviceData.push({ uuid, data: copy(b, s + 2, e) });
      if (uuid === 0x180f) { if (first(64) && e - s >= 3) batteryCharge = b[s + 2]; }
      else if (uuid === 0x1809) { if (first(128) && e - s >= 6) temperature = readFloat(b, s + 2); }
      else if (uuid === 0xfeaa) { if (first(256) && e - s >= 4 && b[s + 2] === 0x10) url = decodeUrl(b, s + 4, e); }
    }
  }
  return {
    pduType: type, randomAddress, macAddress: mac < 0 ? null : address(b, mac),
    peerRandom, peerAddress: peer < 0 ? null : address(b, peer), rxAdd, chSel: (b[0] & 0x20) !== 0,
    flags, shortName, completeName, txPower, manufacturerData, serviceUuids, batteryCharge, temperature, url,
    serviceData, structures, problems: PROBLEMS.filter((_, i) => problems & (1 << i)),
  };
}

const PROBLEMS = [
  'the PDU type is reserved',
  'the payload length is not one that the PDU type allows',
  'an AD structure runs past the end of the data',
  'a TX Power Level structure is not 1 byte',
  'a Service Data structure is shorter than its 16-bit UUID',
  'a Manufacturer Specific Data structure is shorter than its company identifier',
  'a list of 16-bit service UUIDs has an odd number of bytes',
  'Battery Service data is not 1 byte',
  'Health Thermometer service data is shorter than its 4-byte FLOAT',
  'Eddystone service data is shorter than its frame type and TX power',
  'the extended header is shorter than the fields its flags announce',
  "the extended header's AdvMode is the reserved value 3",
  'an ADV_EXT_IND carries AdvData, which belongs in the auxiliary packet',
];

function parseRadioFrame(frame, channel) {
  const pdu = readRadioFrame(frame, channel);
  return pdu === null ? null : parsePdu(pdu);
}

// --- Building ----------------------------------------------------------------

const HEX = /^[0-9a-fA-F]{2}(:[0-9a-fA-F]{2}){5}$/;
function macBytes(mac) {
  if (typeof mac === 'string') {
    if (!HEX.test(mac)) fail('macAddress is not of the form "C0:FF:EE:00:00:01"');
    const out = new Array(6);
    for (let i = 0; i < 6; i++) out[i] = parseInt(mac.slice(3 * i, 3 * i + 2), 16);
    return out;
  }
  if (!ArrayBuffer.isView(mac) || mac.length !== 6) fail('macAddress is not 6 bytes');
  return mac;
}

function checkRandom(m) {
  const kind = m[0] >> 6;
  if (kind === 2) fail('reserved top bits');
  const end = kind === 1 ? 3 : 6;
  let zeros = (m[0] & 0x3f) === 0;
  let ones = (m[0] & 0x3f) === 0x3f;
  for (let i = 1; i < end; i++) {
    zeros = zeros && m[i] === 0;
    ones = ones && m[i] === 0xff;
  }
  if (zeros || ones) fail('random part all zeros or all ones');
}

const KNOWN = new Set(['macAddress', 'randomAddress', 'flags', 'serviceUuids', 'shortName', 'completeName', 'txPower',
  'manufacturerData', 'services']);

function serviceBytes(entry) {
  if (entry instanceof BatteryService || entry instanceof TemperatureService || entry instanceof UrlService) {
    const bytes = entry.buffer;
    if (bytes[0] === 0) fail('a UrlService without a URL');
    return bytes;
  }
  if (!ArrayBuffer.isView(entry)) fail('neither a service nor a Buffer');
  for (let pos = 0; pos < entry.length; pos += 1 + entry[pos]) {
    if (entry[pos] === 0 || entry[pos] >= entry.length - pos) fail('not whole AD structures');
  }
  return entry;
}

function build(fields, withHeader, countOnly) {
  if (typeof fields !== 'object' || fields === null) throw new TypeError('fields must be an object');
  for (const name in fields) if (!KNOWN.has(name)) fail(`unknown field ${name}`);
  const {
    macAddress, randomAddress = true, flags, serviceUuids, shortName, completeName, txPower, manufacturerData,
    services = [],
  } = fields;
  let mac = null;
  if (macAddress !== undefined) {
    mac = macBytes(macAddress);
  } else if (withHeader) {
    fail('macAddress is required');
  }
  let length = 0;
  if (flags !== undefined) {
    if (!(flags >= 0 && flags <= 255)) fail('flags outside 0 to 255');
    length += 3;
  }
  if (serviceUuids !== undefined) {
    for (const uuid of serviceUuids) if (!(uuid >= 0 && uuid <= 0xffff)) fail('UUID outside 0 to 0xFFFF');
    length += 2 + 2 * serviceUuids.length;
  }
  const short = shortName === undefined ? null : Buffer.from(shortName);
  if (short) length += 2 + short.length;
  const complete = completeName === undefined ? null : Buffer.from(completeName);
  if (complete) length += 2 + complete.length;
  if (txPower !== undefined) {
    if (!(txPower >= -128 && txPower <= 127)) fail('txPower outside -128 to 127');
    length += 3;
  }
  let makerData = null;
  if (manufacturerData !== undefined) {
    const { companyId, data = Buffer.alloc(0) } = manufacturerData;
    if (!(companyId >= 0 && companyId <= 0xffff)) fail('companyId outside 0 to 0xFFFF');
    makerData = data;
    length += 4 + data.length;
  }
  if (!Array.isArray(services)) fail('services must be an array');
  const parts = services.map(serviceBytes);
  for (const p of parts) length += p.length;
  if (mac !== null && randomAddress) checkRandom(mac);
  if (countOnly) return MAX_DATA - length;
  if (length > MAX_DATA) fail('advertising data does not fit');
  const at = withHeader ? 8 : 0;
  const out = Buffer.allocUnsafe(at + length);
  if (withHeader) {
    out[0] = 0x02 | (randomAddress ? 0x40 : 0);
    out[1] = 6 + length;
    for (let i = 0; i < 6; i++) out[2 + i] = mac[5 - i];
  }
  let pos = at;
  const put = (type, bytes) => {
    out[pos++] = bytes.length + 1;
    out[pos++] = type;
    for (let i = 0; i < bytes.length; i++) out[pos++] = bytes[i];
  };
  if (flags !== undefined) put(0x01, [flags]);
  if (serviceUuids !== undefined) {
    out[pos++] = 1 + 2 * serviceUuids.length;
    out[pos++] = 0x03;
    for (const uuid of serviceUuids) {
      out[pos++] = uuid & 0xff;
      out[pos++] = uuid >> 8;
    }
  }
  if (short) put(0x08, short);
  if (complete) put(0x09, complete);
  if (txPower !== undefined) put(0x0a, [txPower & 0xff]);
  if (makerData) {
    out[pos++] = 3 + makerData.length;
    out[pos++] = 0xff;
    out[pos++] = manufacturerData.companyId & 0xff;
    out[pos++] = manufacturerData.companyId >> 8;
    for (let i = 0; i < makerData.length; i++) out[pos++] = makerData[i];
  }
  for (const p of parts) for (let i = 0; i < p.length; i++) out[pos++] = p[i];
  return out;
}

module.exports = {
  advertisingData: (fields) => build(fields, false, false),
  advertisingPdu: (fields) => build(fields, true, false),
  dataLeft: (fields) => build(fields, false, true),
  radioFrame,
  readRadioFrame,
  parsePdu,
  parseRadioFrame,
  crc24,
  whiten,
  MAX_FRAME,
};
