// Named exports for ES module importers, bound to the CommonJS entry's objects.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const mod = require('./registers.js');

export const {
  Register, Command, registerImages, configurationWrites, configFromRegisters, payloadWrite, channelWrite,
  fifoState, decodeStatus,
} = mod;
export default mod;
