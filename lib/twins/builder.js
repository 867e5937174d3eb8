'use strict';
// Script twin of advertising_data_length, write_advertising_data and
// write_pdu of ble/advertising.cpp, for fields as most callers give them;
// held equal to the native build by test/twins.test.js (random fields, and
// fields of hostile types and values). Two thirds of a native build is the
// conversion of its arguments, so the fields are written here, and only a
// list holding the main module's service objects crosses (appendServices),
// to have their records' bytes copied. Anything else (a value of another
// type, out of range, data that does not fit, an address the format refuses)
// is handed to the native build, which gives the same result or its refusal.
const { Buffer } = require('node:buffer');

// What the twin returns for what it leaves to native code.
const NATIVE = null;

// The intrinsic getters: a subclass or a proxy cannot make them lie.
const typedArrayProto = Object.getPrototypeOf(Uint8Array.prototype);
const tagOf = Object.getOwnPropertyDescriptor(typedArrayProto, Symbol.toStringTag).get;
const lengthOf = Object.getOwnPropertyDescriptor(typedArrayProto, 'length').get;
const isBytes = (v) => tagOf.call(v) === 'Uint8Array';
const { utf8Write } = Buffer.prototype;

const hexValue = new Int8Array(128).fill(-1);
for (let i = 0; i < 10; i++) hexValue[48 + i] = i;
for (let i = 0; i < 6; i++) hexValue[65 + i] = hexValue[97 + i] = 10 + i;

// "C0:FF:EE:00:00:01" into mac (most significant byte first), or false.
function macFromText(text, mac) {
  if (text.length !== 17) return false;
  for (let i = 0; i < 6; i++) {
    const hi = text.charCodeAt(3 * i);
    const lo = text.charCodeAt(3 * i + 1);
    if (hi > 127 || lo > 127 || hexValue[hi] < 0 || hexValue[lo] < 0) return false;
    if (i < 5 && text.charCodeAt(3 * i + 2) !== 58) return false;
    mac[i] = (hexValue[hi] << 4) | hexValue[lo];
  }
  return true;
}

// A random address's top bits say its kind; what check_random_address takes.
function randomAddressFits(mac) {
  const kind = mac[0] >> 6;
  if (kind === 2) return false;
  const end = kind === 1 ? 3 : 6;
  let zeros = (mac[0] & 0x3f) === 0;
  let ones = (mac[0] & 0x3f) === 0x3f;
  for (let i = 1; i < end; i++) {
    zeros = zeros && mac[i] === 0;
    ones = ones && mac[i] === 0xff;
  }
  return !zeros && !ones;
}

// Bytes of a name as UTF-8, or -1 for a value that is no string.
function textLength(text) {
  if (typeof text !== 'string') return -1;
  const n = text.length;
  for (let i = 0; i < n; i++) if (text.charCodeAt(i) > 0x7f) return Buffer.byteLength(text, 'utf8');
  return n;
}

const isInteger = (v, min, max) => typeof v === 'number' && Number.isInteger(v) && v >= min && v <= max;

function builder(native, scratchBuffer) {
  const maxData = native.maxDataLength;
  // The longest lists the native build takes, as many as the AD data could
  // hold: a UUID takes 2 bytes of it, a service at least one. A longer list
  // is the native build's to refuse.
  const MAX_UUIDS = maxData >> 1;
  const MAX_SERVICES = maxData;
  const { pdu: PDU, left: LEFT } = native.buildModes;
  const AD_OFFSET = native.frameLayout.headerLength + native.frameLayout.addressLength;
  const { allocUnsafe } = Buffer;
  const mac = new Uint8Array(6);
  // Each list element is read once, here, before anything is written; the
  // lists are kept between calls, and emptied after each.
  const uuids = new Int32Array(MAX_UUIDS);
  // A list of each length, so that the one handed to appendServices is a
  // plain array of the elements read, made once.
  const lists = Array.from({ length: MAX_SERVICES + 1 }, (_, n) => new Array(n).fill(undefined));
  let entries = lists[0];
  // Where appendServices copies the service objects' bytes.
  const services = scratchBuffer;

  function putText(out, at, type, text, n) {
    out[at] = n + 1;
    out[at + 1] = type;
    if (n === text.length) {
      for (let i = 0; i < n; i++) out[at + 2 + i] = text.charCodeAt(i);
    } else {
      utf8Write.call(out, text, at + 2, n);
    }
    return at + 2 + n;
  }

  // Whether the list's elements are all byte views of whole AD structures,
  // kept in `entries`; their bytes in `serviceBytes`. False for anything else,
  // and -1 for a view the format refuses.
  let serviceBytes = 0;
  function bytesOnly(list, count) {
    let own = true;
    entries = lists[count];
    serviceBytes = 0;
    for (let i = 0; i < count; i++) {
      const entry = list[i];
      entries[i] = entry;
      if (!own || typeof entry !== 'object' || entry === null || !isBytes(entry)) {
        own = false;
        continue;
      }
      const n = lengthOf.call(entry);
      for (let pos = 0; pos < n; pos += 1 + entry[pos]) if (entry[pos] === 0 || entry[pos] >= n - pos) return -1;
      serviceBytes += n;
    }
    return own;
  }

  // The data (or the PDU) in a Buffer of its own, the bytes left for LEFT,
  // or NATIVE.
  function build(mode, macAddress, randomAddress, flags, serviceUuids, shortName, completeName, txPower,
    companyId, data, serviceList) {
    const random = randomAddress === undefined ? true : randomAddress;
    if (typeof random !== 'boolean') return NATIVE;
    const hasMac = macAddress !== undefined;
    if (hasMac) {
      if (typeof macAddress === 'string') {
        if (!macFromText(macAddress, mac)) return NATIVE;
      } else if (isBytes(macAddress) && lengthOf.call(macAddress) === 6) {
        for (let i = 0; i < 6; i++) mac[i] = macAddress[i];
      } else {
        return NATIVE;
      }
    } else if (mode === PDU) {
      return NATIVE;
    }
    // The lengths first, every value checked.
    let length = 0;
    if (flags !== undefined) {
      if (!isInteger(flags, 0, 255)) return NATIVE;
      length += 3;
    }
    let uuidCount = -1;
    if (serviceUuids !== undefined) {
      if (!Array.isArray(serviceUuids) || serviceUuids.length > MAX_UUIDS) return NATIVE;
      uuidCount = serviceUuids.length;
      for (let i = 0; i < uuidCount; i++) {
        const uuid = serviceUuids[i];
        if (!isInteger(uuid, 0, 0xffff)) return NATIVE;
        uuids[i] = uuid;
      }
      length += 2 + 2 * uuidCount;
    }
    const shortLength = shortName === undefined ? -2 : textLength(shortName);
    if (shortLength === -1) return NATIVE;
    if (shortLength >= 0) length += 2 + shortLength;
    const completeLength = completeName === undefined ? -2 : textLength(completeName);
    if (completeLength === -1) return NATIVE;
    if (completeLength >= 0) length += 2 + completeLength;
    if (txPower !== undefined) {
      if (!isInteger(txPower, -128, 127)) return NATIVE;
      length += 3;
    }
    let dataLength = -1;
    if (companyId !== undefined) {
      if (!isInteger(companyId, 0, 0xffff) || !isBytes(data)) return NATIVE;
      dataLength = lengthOf.call(data);
      length += 4 + dataLength;
    }
    let serviceCount = 0;
    let copied = false;
    if (serviceList !== undefined) {
      if (!Array.isArray(serviceList) || serviceList.length > MAX_SERVICES) return NATIVE;
      serviceCount = serviceList.length;
      const own = bytesOnly(serviceList, serviceCount);
      if (own === -1) return done(NATIVE, serviceCount);
      if (!own) {
        // The main module's service objects: their records' bytes, copied
        // from the plain list of the elements read, whose elements no getter
        // stands behind.
        const end = native.appendServices(services, 0, entries);
        if (end < 0) return done(NATIVE, serviceCount);
        serviceBytes = end;
        copied = true;
      }
      length += serviceBytes;
    }
    if (hasMac && random && !randomAddressFits(mac)) return done(NATIVE, serviceCount);
    if (mode === LEFT) return done(maxData - length, serviceCount);
    if (length > maxData) return done(NATIVE, serviceCount);

    // Then the bytes, in the order the format's writer puts them.
    let at = mode === PDU ? AD_OFFSET : 0;
    const out = allocUnsafe(at + length);
    if (mode === PDU) {
      out[0] = 0x02 | (random ? 0x40 : 0);
      out[1] = 6 + length;
      for (let i = 0; i < 6; i++) out[2 + i] = mac[5 - i];
    }
    if (flags !== undefined) {
      out[at] = 2;
      out[at + 1] = 0x01;
      out[at + 2] = flags;
      at += 3;
    }
    if (uuidCount >= 0) {
      out[at] = 1 + 2 * uuidCount;
      out[at + 1] = 0x03;
      for (let i = 0; i < uuidCount; i++) {
        out[at + 2 + 2 * i] = uuids[i] & 0xff;
        out[at + 3 + 2 * i] = uuids[i] >> 8;
      }
      at += 2 + 2 * uuidCount;
    }
    if (shortLength >= 0) at = putText(out, at, 0x08, shortName, shortLength);
    if (completeLength >= 0) at = putText(out, at, 0x09, completeName, completeLength);
    if (txPower !== undefined) {
      out[at] = 2;
      out[at + 1] = 0x0a;
      out[at + 2] = txPower & 0xff;
      at += 3;
    }
    if (dataLength >= 0) {
      out[at] = 3 + dataLength;
      out[at + 1] = 0xff;
      out[at + 2] = companyId & 0xff;
      out[at + 3] = companyId >> 8;
      for (let i = 0; i < dataLength; i++) out[at + 4 + i] = data[i];
      at += 4 + dataLength;
    }
    if (copied) {
      for (let k = 0; k < serviceBytes; k++) out[at + k] = services[k];
    } else {
      for (let i = 0; i < serviceCount; i++) {
        const entry = entries[i];
        const n = lengthOf.call(entry);
        for (let k = 0; k < n; k++) out[at + k] = entry[k];
        at += n;
      }
    }
    return done(out, serviceCount);
  }

  // The list's elements are not held past the call.
  function done(result, count) {
    for (let i = 0; i < count; i++) entries[i] = undefined;
    return result;
  }

  return build;
}

module.exports = { builder };
