'use strict';
// vantri/advertising: the frames a beacon sends, and their reader.
//
// Each function crosses into native code once, with scalars and byte views:
// option objects are taken apart here, where reading a property is cheap, and
// results are built here from what native code wrote into a scratch array and a flat
// description, so that native code makes no script object.
const { Buffer } = require('node:buffer');
const load = require('./load');
const { invalidArg, moduleError } = require('./errors');

const native = load.entry('advertising');

const FIELDS = ['macAddress', 'randomAddress', 'flags', 'serviceUuids', 'shortName', 'completeName', 'txPower',
  'manufacturerData', 'services'];
const MANUFACTURER_FIELDS = ['companyId', 'data'];

// Levenshtein distance, for the suggestion that follows an unknown name.
function distance(a, b) {
  let row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const next = [i];
    for (let j = 1; j <= b.length; j++) {
      next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    row = next;
  }
  return row[b.length];
}

function unknownField(name, known, prefix) {
  let best = known[0];
  let bestDistance = Infinity;
  for (const candidate of known) {
    const d = distance(name.toLowerCase(), candidate.toLowerCase());
    if (d < bestDistance) [best, bestDistance] = [candidate, d];
  }
  // Close means a slip of a few keys, not another word.
  const close = bestDistance <= Math.max(1, Math.floor(best.length / 4));
  const hint = close ? `: did you mean \`${prefix}${best}\`?` : `: the fields are ${known.map((k) => `\`${k}\``).join(', ')}`;
  return invalidArg(`unknown field \`${prefix}${name}\`${hint}`);
}

// The refusal the native conversions give for a value that is not an object.
const KINDS = { undefined: 'Undefined', boolean: 'Boolean', number: 'Number', string: 'String', symbol: 'Symbol', bigint: 'Unknown' };
function objectExpected(value) {
  const kind = value === null ? 'Null' : KINDS[typeof value];
  return moduleError('ObjectExpected', `Failed to convert napi value of kind \`${kind}\` into an object`);
}

const isObject = (v) => (typeof v === 'object' && v !== null) || typeof v === 'function';

// Results whose length only the native side knows are written into this
// scratch array, and copied out into Buffers of Node's pool: a small Buffer
// made here costs a fraction of one made in native code.
const D_LENGTH = 22 + 7 * 128; // the description's slots, below
const shared = new ArrayBuffer(D_LENGTH * 4 + 4096);
const whole = new Uint8Array(shared);
const scratch = new Uint8Array(shared, D_LENGTH * 4);
function copyOut(at, n) {
  const out = Buffer.allocUnsafe(n);
  for (let i = 0; i < n; i++) out[i] = scratch[at + i];
  return out;
}

// A list longer than the AD data can hold goes over as it is: the native
// side refuses its length before it reads an element, where a copy would
// first walk every hole of a sparse array of 2^32 - 1.
const listCopy = (list) => (Array.isArray(list) && list.length <= native.maxDataLength ? Array.from(list) : list);

const DATA = 0;
const PDU = 1;
const LEFT = 2;
const EMPTY = new Uint8Array(0);

function build(mode, fields) {
  if (!isObject(fields)) throw objectExpected(fields);
  for (const name in fields) {
    switch (name) {
      case 'macAddress': case 'randomAddress': case 'flags': case 'serviceUuids': case 'shortName':
      case 'completeName': case 'txPower': case 'manufacturerData': case 'services':
        break;
      default:
        throw unknownField(name, FIELDS, '');
    }
  }
  const {
    macAddress, randomAddress, flags, serviceUuids, shortName, completeName, txPower, manufacturerData, services,
  } = fields;
  let companyId;
  let data;
  if (manufacturerData !== undefined) {
    if (!isObject(manufacturerData)) throw objectExpected(manufacturerData);
    for (const name in manufacturerData) {
      if (name !== 'companyId' && name !== 'data') throw unknownField(name, MANUFACTURER_FIELDS, 'manufacturerData.');
    }
    ({ companyId, data } = manufacturerData);
    if (companyId === undefined) throw invalidArg('manufacturerData.companyId is required: a number from 0 to 0xFFFF');
    if (data === undefined) data = EMPTY;
  }
  if (services !== undefined && !Array.isArray(services)) {
    throw invalidArg('`services` must be an array of service objects and Buffers');
  }
  const isBytes = ArrayBuffer.isView(macAddress);
  // Lists go over as copies made here, so that native code reads plain
  // arrays whose elements no getter or proxy stands behind.
  return native.build(mode, scratch, isBytes ? undefined : macAddress, isBytes ? macAddress : undefined,
    randomAddress === undefined ? true : randomAddress, flags, listCopy(serviceUuids), shortName, completeName,
    txPower, companyId, data, listCopy(services));
}

// Short frames, CRCs and whitening are done here: one crossing into native
// code costs about what the whole job costs in script. The tables come from
// the native functions themselves, so both paths give the same bytes; a value
// the fast paths do not take (a view other than a Uint8Array, a long input, a
// channel or CRC init that may be refused) goes to native code, with its
// refusals.
const crcLength = 3;
const maxFrame = native.maxFrameLength;
const WHITE_LENGTH = 2 + 255 + crcLength; // the longest PDU a header announces, and its CRC
const white = new Uint8Array(40 * WHITE_LENGTH);
{
  const zeros = Buffer.alloc(WHITE_LENGTH);
  for (let i = 0; i < 40; i++) white.set(native.whiten(zeros, i, Buffer.allocUnsafe(WHITE_LENGTH)), i * WHITE_LENGTH);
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
const CRC_INIT = 0x555555;
const CRC_START = reverse24(CRC_INIT);
function crcOf(bytes, n, state) {
  let crc = state;
  for (let i = 0; i < n; i++) crc = (crc >>> 8) ^ crcTable[(crc ^ bytes[i]) & 0xff];
  return crc;
}

// The intrinsic getters: a subclass or a proxy cannot make them lie.
const typedArrayProto = Object.getPrototypeOf(Uint8Array.prototype);
const tagOf = Object.getOwnPropertyDescriptor(typedArrayProto, Symbol.toStringTag).get;
const lengthOf = Object.getOwnPropertyDescriptor(typedArrayProto, 'length').get;
const isBytes = (v) => tagOf.call(v) === 'Uint8Array';
// The advertising channel's index into `white`, or -1.
const advertisingWhite = (channel) =>
  (channel === 37 || channel === 38 || channel === 39 ? channel * WHITE_LENGTH : -1);
const SHORT = 64; // the inputs the script paths take: a frame's worth and some

// What the PDU's bytes meet on air, bits reversed: reversing a byte and then
// its whitening byte is the same as the reverse of the whitened byte.
const airWhite = white.map((b) => reversed[b]);
function frameInto(pdu, n, w, out) {
  let crc = CRC_START;
  for (let i = 0; i < n; i++) {
    const b = pdu[i];
    crc = (crc >>> 8) ^ crcTable[(crc ^ b) & 0xff];
    out[i] = reversed[b] ^ airWhite[w + i];
  }
  out[n] = reversed[crc & 0xff] ^ airWhite[w + n];
  out[n + 1] = reversed[(crc >>> 8) & 0xff] ^ airWhite[w + n + 1];
  out[n + 2] = reversed[crc >>> 16] ^ airWhite[w + n + 2];
  return out;
}

// A frame without a target goes into a Buffer made here. A target takes the
// native path, which checks in one crossing what script would check through
// several getters (its kind, length and memory), and frames aside a target
// that overlaps the PDU. Anything else takes the native path, and its refusals.
function radioFrame(pdu, channel, target) {
  if (target === undefined) {
    if (isBytes(pdu)) {
      const n = lengthOf.call(pdu);
      if (n + crcLength <= maxFrame) {
        const w = advertisingWhite(channel);
        const out = Buffer.allocUnsafe(n + crcLength);
        return w < 0 ? native.radioFrame(pdu, channel, out) : frameInto(pdu, n, w, out);
      }
    } else if (ArrayBuffer.isView(pdu) && pdu.byteLength + crcLength <= maxFrame) {
      return native.radioFrame(pdu, channel, Buffer.allocUnsafe(pdu.byteLength + crcLength));
    }
  }
  return native.radioFrame(pdu, channel, target);
}

function readRadioFrame(frame, channel) {
  const w = advertisingWhite(channel);
  if (w < 0 || !isBytes(frame) || lengthOf.call(frame) > SHORT) {
    const n = native.readRadioFrame(frame, channel, scratch);
    return n < 0 ? null : copyOut(0, n);
  }
  const size = lengthOf.call(frame);
  if (size < 2) return null;
  const payload = reversed[frame[1]] ^ white[w + 1];
  const n = 2 + payload;
  if (payload < 6 || size < n + crcLength) return null;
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

// The description's slots, as the native side writes them.
const D_PDU_TYPE = 0;
const D_BITS = 1;
const D_MAC = 2;
const D_PEER = 3;
const D_FLAGS = 4;
const D_TX_POWER = 5;
const D_SHORT_NAME = 6;
const D_COMPLETE_NAME = 8;
const D_COMPANY_ID = 10;
const D_MAKER_DATA = 11;
const D_UUID_COUNT = 13;
const D_BATTERY = 14;
const D_HAS_TEMPERATURE = 15;
const D_URL = 16;
const D_STRUCTURE_COUNT = 18;
const D_SERVICE_DATA_COUNT = 19;
const D_TEMPERATURE = 20;
const MAX_STRUCTURES = 128;
const D_STRUCTURES = 22;
const D_SERVICE_DATA = D_STRUCTURES + 3 * MAX_STRUCTURES;
const D_UUIDS = D_SERVICE_DATA + 3 * MAX_STRUCTURES;
const NO_TX_POWER = -1000;
if (D_UUIDS + MAX_STRUCTURES !== D_LENGTH) throw new Error('the description slots do not add up');
// The description sits before the scratch array in one ArrayBuffer, so that
// a parse passes one view for both.
const desc = new Int32Array(shared, 0, D_LENGTH);
const descDouble = new Float64Array(shared, D_TEMPERATURE * 4, 1);

const { utf8Slice } = Buffer.prototype;
const view = copyOut;
const text = (at, n) => utf8Slice.call(scratch, at, at + n);

// The advertisement of the description: one literal shape.
function advertisement() {
  const d = desc;
  const bits = d[D_BITS];
  const structures = new Array(d[D_STRUCTURE_COUNT]);
  for (let i = 0, k = D_STRUCTURES; i < structures.length; i++, k += 3) {
    structures[i] = { type: d[k], data: view(d[k + 1], d[k + 2]) };
  }
  const serviceData = new Array(d[D_SERVICE_DATA_COUNT]);
  for (let i = 0, k = D_SERVICE_DATA; i < serviceData.length; i++, k += 3) {
    serviceData[i] = { uuid: d[k], data: view(d[k + 1], d[k + 2]) };
  }
  let serviceUuids = null;
  if (d[D_UUID_COUNT] >= 0) {
    serviceUuids = new Array(d[D_UUID_COUNT]);
    for (let i = 0; i < serviceUuids.length; i++) serviceUuids[i] = d[D_UUIDS + i];
  }
  return {
    pduType: d[D_PDU_TYPE],
    randomAddress: (bits & 1) !== 0,
    macAddress: d[D_MAC] < 0 ? null : view(d[D_MAC], 6),
    peerRandom: d[D_PEER] < 0 ? null : (bits & 2) !== 0,
    peerAddress: d[D_PEER] < 0 ? null : view(d[D_PEER], 6),
    rxAdd: (bits & 4) !== 0,
    chSel: (bits & 8) !== 0,
    flags: d[D_FLAGS] < 0 ? null : d[D_FLAGS],
    shortName: d[D_SHORT_NAME] < 0 ? null : text(d[D_SHORT_NAME], d[D_SHORT_NAME + 1]),
    completeName: d[D_COMPLETE_NAME] < 0 ? null : text(d[D_COMPLETE_NAME], d[D_COMPLETE_NAME + 1]),
    txPower: d[D_TX_POWER] === NO_TX_POWER ? null : d[D_TX_POWER],
    manufacturerData: d[D_COMPANY_ID] < 0 ? null
      : { companyId: d[D_COMPANY_ID], data: view(d[D_MAKER_DATA], d[D_MAKER_DATA + 1]) },
    serviceUuids,
    batteryCharge: d[D_BATTERY] < 0 ? null : d[D_BATTERY],
    temperature: d[D_HAS_TEMPERATURE] === 0 ? null : descDouble[0],
    url: d[D_URL] < 0 ? null : text(d[D_URL], d[D_URL + 1]),
    serviceData,
    structures,
  };
}

const parsePdu = (pdu) => (native.parsePdu(pdu, whole) ? advertisement() : null);
const parseRadioFrame = (frame, channel) => (native.parseRadioFrame(frame, channel, whole) ? advertisement() : null);
function crc24(bytes, init) {
  if (isBytes(bytes) && lengthOf.call(bytes) <= SHORT) {
    if (init === undefined) return crcBytes(crcOf(bytes, lengthOf.call(bytes), CRC_START));
    if (init >>> 0 === init && init <= 0xffffff) return crcBytes(crcOf(bytes, lengthOf.call(bytes), reverse24(init)));
  }
  return native.crc24(bytes, init, Buffer.allocUnsafe(3));
}
function crcBytes(crc) {
  const out = Buffer.allocUnsafe(3);
  out[0] = crc & 0xff;
  out[1] = (crc >>> 8) & 0xff;
  out[2] = crc >>> 16;
  return out;
}

function whiten(bytes, channelIndex) {
  if (isBytes(bytes) && channelIndex >>> 0 === channelIndex && channelIndex <= 39) {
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

module.exports = {
  channels: native.channels,
  maxFrameLength: native.maxFrameLength,
  maxDataLength: native.maxDataLength,
  advertisingData: (fields) => copyOut(0, build(DATA, fields)),
  advertisingPdu: (fields) => copyOut(0, build(PDU, fields)),
  radioFrame,
  dataLeft: (fields) => build(LEFT, fields),
  readRadioFrame,
  parsePdu,
  parseRadioFrame,
  crc24,
  whiten,
};
