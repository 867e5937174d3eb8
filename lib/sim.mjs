// Named exports for ES module importers, bound to the CommonJS entry's objects.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const mod = require('./sim.js');

export const { VirtualRadio, VirtualAir, toPcap } = mod;
export default mod;
