// Named exports for ES module importers, bound to the CommonJS entry's objects.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const mod = require('./radio.js');

export const { Radio, listDevices } = mod;
export default mod;
