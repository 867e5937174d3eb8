'use strict';
// vantri/advertising: the frames a beacon sends, and their reader.
const load = require('./load');
const { BatteryService, TemperatureService, UrlService } = require('./index');
const { invalidArg } = require('./errors');

const native = load.entry('advertising');

// A service object of the main module is used through its `buffer`; any
// other view must be complete AD structures, which the native side checks.
function nativeFields(fields) {
  if (fields === null || typeof fields !== 'object' || fields.services === undefined) return fields;
  const { services } = fields;
  if (!Array.isArray(services)) throw invalidArg('`services` must be an array of service objects and Buffers');
  return {
    ...fields,
    services: services.map((entry, i) => {
      if (entry instanceof BatteryService || entry instanceof TemperatureService || entry instanceof UrlService) {
        const bytes = entry.buffer;
        // A UrlService without a URL is the single byte 0, which a reader
        // takes for the end of the data: everything after it would be lost.
        if (bytes[0] === 0) throw invalidArg(`services[${i}] is a UrlService without a URL: set its data first`);
        return { bytes, raw: false };
      }
      if (ArrayBuffer.isView(entry)) return { bytes: entry, raw: true };
      throw invalidArg(`services[${i}] is neither a BatteryService, TemperatureService or UrlService nor a Buffer`);
    }),
  };
}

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
  advertisingData: (fields) => native.advertisingData(nativeFields(fields)),
  advertisingPdu: (fields) => native.advertisingPdu(nativeFields(fields)),
  radioFrame,
  dataLeft: (fields) => native.dataLeft(nativeFields(fields)),
  readRadioFrame: native.readRadioFrame,
  parsePdu: native.parsePdu,
  parseRadioFrame: native.parseRadioFrame,
  crc24: native.crc24,
  whiten: native.whiten,
};
