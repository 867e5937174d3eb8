// The addon loads only through require; its names are listed here so that
// ES module importers get static named exports bound to the same objects.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const mod = require('./index.js');

export const {
  PaLevel,
  DataRate,
  CrcLength,
  FifoState,
  bleConfig,
  TemperatureService,
  BlePayload,
  BatteryService,
  UrlService,
  RadioConfig,
} = mod;
export default mod;
