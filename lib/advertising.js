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
const { twins } = require('./twins/frames');
const { builder } = require('./twins/builder');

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

// The parse description's slots, as the native reader writes them: read once,
// here, from the reader itself.
const {
  pduType: D_PDU_TYPE, bits: D_BITS, mac: D_MAC, peer: D_PEER, flags: D_FLAGS, txPower: D_TX_POWER,
  shortName: D_SHORT_NAME, shortNameLength: D_SHORT_NAME_LENGTH, completeName: D_COMPLETE_NAME,
  completeNameLength: D_COMPLETE_NAME_LENGTH, companyId: D_COMPANY_ID, makerData: D_MAKER_DATA,
  makerDataLength: D_MAKER_DATA_LENGTH, uuidCount: D_UUID_COUNT, battery: D_BATTERY,
  hasTemperature: D_HAS_TEMPERATURE, url: D_URL, urlLength: D_URL_LENGTH,
  structureCount: D_STRUCTURE_COUNT, serviceDataCount: D_SERVICE_DATA_COUNT, temperature: D_TEMPERATURE,
  structures: D_STRUCTURES, serviceData: D_SERVICE_DATA, uuids: D_UUIDS, problems: D_PROBLEMS, length: D_LENGTH,
  advRandom: ADV_RANDOM, peerRandom: PEER_RANDOM, rxAdd: RX_ADD, chSel: CH_SEL, noTxPower: NO_TX_POWER,
  scratchLength: SCRATCH_LENGTH,
} = native.descriptionLayout;

// Results whose length only the native side knows are written into this
// scratch array, and copied out into Buffers of Node's pool: a small Buffer
// made here costs a fraction of one made in native code. The description sits
// before it in one ArrayBuffer, so that a parse passes one view for both.
const shared = new ArrayBuffer(D_LENGTH * 4 + SCRATCH_LENGTH);
const whole = new Uint8Array(shared);
const scratch = new Uint8Array(shared, D_LENGTH * 4);
function copyOut(at, n) {
  const out = Buffer.allocUnsafe(n);
  for (let i = 0; i < n; i++) out[i] = scratch[at + i];
  return out;
}
const desc = new Int32Array(shared, 0, D_LENGTH);
const PROBLEMS = native.problemMessages;

// What the PDU holds that its format does not allow, in words.
function problemsOf(bits) {
  const out = [];
  for (let i = 0; bits !== 0; i++, bits >>>= 1) if (bits & 1) out.push(PROBLEMS[i]);
  return out;
}
const descDouble = new Float64Array(shared, D_TEMPERATURE * 4, 1);

// A list longer than the AD data can hold goes over as it is: the native
// side refuses its length before it reads an element, where a copy would
// first walk every hole of a sparse array of 2^32 - 1.
const listCopy = (list) => (Array.isArray(list) && list.length <= native.maxDataLength ? Array.from(list) : list);

const EMPTY = new Uint8Array(0);

// The build's modes, and the order it takes the fields in: the native
// side's, read once.
const { data: DATA, pdu: PDU, left: LEFT } = native.buildModes;
const BUILD_ARGUMENTS = native.buildArguments;

const own = Object.prototype.hasOwnProperty;

// Fields are the object's own properties: what its prototype chain holds (an
// Object.prototype that some other code wrote to) is not a field.
function build(mode, fields) {
  if (!isObject(fields)) throw objectExpected(fields);
  let macAddress;
  let randomAddress;
  let flags;
  let serviceUuids;
  let shortName;
  let completeName;
  let txPower;
  let manufacturerData;
  let services;
  for (const name in fields) {
    if (!own.call(fields, name)) continue;
    switch (name) {
      case 'macAddress': macAddress = fields.macAddress; break;
      case 'randomAddress': randomAddress = fields.randomAddress; break;
      case 'flags': flags = fields.flags; break;
      case 'serviceUuids': serviceUuids = fields.serviceUuids; break;
      case 'shortName': shortName = fields.shortName; break;
      case 'completeName': completeName = fields.completeName; break;
      case 'txPower': txPower = fields.txPower; break;
      case 'manufacturerData': manufacturerData = fields.manufacturerData; break;
      case 'services': services = fields.services; break;
      default:
        throw unknownField(name, FIELDS, '');
    }
  }
  let companyId;
  let data;
  if (manufacturerData !== undefined) {
    if (!isObject(manufacturerData)) throw objectExpected(manufacturerData);
    for (const name in manufacturerData) {
      if (!own.call(manufacturerData, name)) continue;
      if (name === 'companyId') companyId = manufacturerData.companyId;
      else if (name === 'data') data = manufacturerData.data;
      else throw unknownField(name, MANUFACTURER_FIELDS, 'manufacturerData.');
    }
    if (companyId === undefined) throw invalidArg('manufacturerData.companyId is required: a number from 0 to 0xFFFF');
    if (data === undefined) data = EMPTY;
  }
  if (services !== undefined && !Array.isArray(services)) {
    throw invalidArg('`services` must be an array of service objects and Buffers');
  }
  const built = scriptBuild(mode, macAddress, randomAddress, flags, serviceUuids, shortName, completeName, txPower,
    companyId, data, services);
  if (built !== null) return built;
  const isBytes = ArrayBuffer.isView(macAddress);
  // Lists go over as copies made here, so that native code reads plain
  // arrays whose elements no getter or proxy stands behind.
  const given = {
    __proto__: null,
    macText: isBytes ? undefined : macAddress,
    macBytes: isBytes ? macAddress : undefined,
    randomAddress: randomAddress === undefined ? true : randomAddress,
    flags,
    serviceUuids: listCopy(serviceUuids),
    shortName,
    completeName,
    txPower,
    companyId,
    data,
    services: listCopy(services),
  };
  const args = [mode, scratch];
  for (let i = 0; i < BUILD_ARGUMENTS.length; i++) args.push(given[BUILD_ARGUMENTS[i]]);
  const n = Reflect.apply(native.build, native, args);
  return mode === LEFT ? n : copyOut(0, n);
}

const scriptBuild = builder(native, Buffer.from(shared, D_LENGTH * 4, SCRATCH_LENGTH));

const { radioFrame, readRadioFrame, crc24, whiten } = twins(native, scratch, copyOut);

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
    randomAddress: (bits & ADV_RANDOM) !== 0,
    macAddress: d[D_MAC] < 0 ? null : view(d[D_MAC], 6),
    peerRandom: d[D_PEER] < 0 ? null : (bits & PEER_RANDOM) !== 0,
    peerAddress: d[D_PEER] < 0 ? null : view(d[D_PEER], 6),
    rxAdd: (bits & RX_ADD) !== 0,
    chSel: (bits & CH_SEL) !== 0,
    flags: d[D_FLAGS] < 0 ? null : d[D_FLAGS],
    shortName: d[D_SHORT_NAME] < 0 ? null : text(d[D_SHORT_NAME], d[D_SHORT_NAME_LENGTH]),
    completeName: d[D_COMPLETE_NAME] < 0 ? null : text(d[D_COMPLETE_NAME], d[D_COMPLETE_NAME_LENGTH]),
    txPower: d[D_TX_POWER] === NO_TX_POWER ? null : d[D_TX_POWER],
    manufacturerData: d[D_COMPANY_ID] < 0 ? null
      : { companyId: d[D_COMPANY_ID], data: view(d[D_MAKER_DATA], d[D_MAKER_DATA_LENGTH]) },
    serviceUuids,
    batteryCharge: d[D_BATTERY] < 0 ? null : d[D_BATTERY],
    temperature: d[D_HAS_TEMPERATURE] === 0 ? null : descDouble[0],
    url: d[D_URL] < 0 ? null : text(d[D_URL], d[D_URL_LENGTH]),
    serviceData,
    structures,
    problems: d[D_PROBLEMS] === 0 ? [] : problemsOf(d[D_PROBLEMS]),
  };
}

const parsePdu = (pdu) => (native.parsePdu(pdu, whole) ? advertisement() : null);
const parseRadioFrame = (frame, channel) => (native.parseRadioFrame(frame, channel, whole) ? advertisement() : null);

module.exports = {
  channels: native.channels,
  maxFrameLength: native.maxFrameLength,
  maxDataLength: native.maxDataLength,
  advertisingData: (fields) => build(DATA, fields),
  advertisingPdu: (fields) => build(PDU, fields),
  radioFrame,
  dataLeft: (fields) => build(LEFT, fields),
  readRadioFrame,
  parsePdu,
  parseRadioFrame,
  crc24,
  whiten,
};
