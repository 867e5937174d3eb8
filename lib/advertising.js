'use strict';
// vantri/advertising: the frames a beacon sends, and their reader.
//
// Each function crosses into native code once, with scalars and byte views:
// option objects are taken apart here, where reading a property is cheap,
// and results are cut from slabs this file keeps, so that native code makes
// no script object of its own.
const load = require('./load');
const { BatteryService, TemperatureService, UrlService } = require('./index');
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
  let best = null;
  let bestDistance = Infinity;
  for (const candidate of known) {
    const d = distance(name.toLowerCase(), candidate.toLowerCase());
    if (d < bestDistance) [best, bestDistance] = [candidate, d];
  }
  // Close means a slip of a few keys, not a different word.
  const close = bestDistance <= Math.max(1, Math.floor(best.length / 4));
  const hint = close ? `: did you mean \`${prefix}${best}\`?` : `: the fields are ${known.map((k) => `\`${k}\``).join(', ')}`;
  return invalidArg(`unknown field \`${prefix}${name}\`${hint}`);
}

// The same refusal as the native conversions give for a value that is not an object.
const KINDS = { undefined: 'Undefined', boolean: 'Boolean', number: 'Number', string: 'String', symbol: 'Symbol', bigint: 'Unknown' };
function objectExpected(value) {
  const kind = value === null ? 'Null' : KINDS[typeof value];
  return moduleError('ObjectExpected', `Failed to convert napi value of kind \`${kind}\` into an object`);
}

const isObject = (v) => (typeof v === 'object' && v !== null) || typeof v === 'function';

// Data and PDUs are written into a slab and handed out as views of it, the way
// Node.js hands out small Buffers from its pool: one allocation per result, and
// no two results share bytes. A slab always has a frame's room at `offset`.
const SLAB = 8192;
let slab = new ArrayBuffer(SLAB);
let slabBytes = new Uint8Array(slab);
let offset = 0;
function cut(n) {
  const out = Buffer.from(slab, offset, n);
  offset = (offset + n + 7) & ~7;
  if (offset > SLAB - native.maxFrameLength) {
    slab = new ArrayBuffer(SLAB);
    slabBytes = new Uint8Array(slab);
    offset = 0;
  }
  return out;
}

// A service object of the main module is used through its `buffer`; any
// other view must be complete AD structures, which the native side checks.
function serviceBytes(services) {
  if (!Array.isArray(services)) throw invalidArg('`services` must be an array of service objects and Buffers');
  const out = new Array(services.length);
  for (let i = 0; i < services.length; i++) {
    const entry = services[i];
    if (ArrayBuffer.isView(entry)) {
      out[i] = entry;
    } else if (entry instanceof BatteryService || entry instanceof TemperatureService || entry instanceof UrlService) {
      const bytes = entry.buffer;
      // A UrlService without a URL is the single byte 0, which a reader
      // takes for the end of the data: everything after it would be lost.
      if (bytes[0] === 0) throw invalidArg(`services[${i}] is a UrlService without a URL: set its data first`);
      out[i] = bytes;
    } else {
      throw invalidArg(`services[${i}] is neither a BatteryService, TemperatureService or UrlService nor a Buffer`);
    }
  }
  return out;
}

const DATA = 0;
const PDU = 1;
const LEFT = 2;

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
  const isBytes = ArrayBuffer.isView(macAddress);
  return native.build(mode, slabBytes, offset, isBytes ? undefined : macAddress, isBytes ? macAddress : undefined,
    randomAddress === undefined ? true : randomAddress, flags, serviceUuids, shortName, completeName, txPower,
    companyId, data, services === undefined ? undefined : serviceBytes(services));
}
const EMPTY = new Uint8Array(0);

// A frame without a target goes into a Buffer made here: Node.js hands out
// small Buffers from its pool for a fraction of what a new one from native
// code costs. Anything else takes the native path, and its refusals.
const crcLength = 3;
function radioFrame(pdu, channel, target) {
  if (target === undefined && ArrayBuffer.isView(pdu) && pdu.byteLength + crcLength <= native.maxFrameLength) {
    return native.radioFrame(pdu, channel, Buffer.allocUnsafe(pdu.byteLength + crcLength));
  }
  return native.radioFrame(pdu, channel, target);
}

module.exports = {
  channels: native.channels,
  maxFrameLength: native.maxFrameLength,
  maxDataLength: native.maxDataLength,
  advertisingData: (fields) => cut(build(DATA, fields)),
  advertisingPdu: (fields) => cut(build(PDU, fields)),
  radioFrame,
  dataLeft: (fields) => build(LEFT, fields),
  readRadioFrame: native.readRadioFrame,
  parsePdu: native.parsePdu,
  parseRadioFrame: native.parseRadioFrame,
  crc24: native.crc24,
  whiten: native.whiten,
};
