// Named exports for ES module importers, bound to the CommonJS entry's objects.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const mod = require('./advertising.js');

export const {
  channels, maxFrameLength, maxDataLength, advertisingData, advertisingPdu, radioFrame, dataLeft,
  readRadioFrame, parsePdu, parseRadioFrame, crc24, whiten,
} = mod;
export default mod;
