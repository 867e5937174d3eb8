// The ES module entry re-exports the CommonJS module's own objects, so its
// types are those of index.d.ts, not a second copy of them.
import vantri from './index.js';

export {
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
} from './index.js';
export default vantri;
