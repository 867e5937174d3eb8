// The ES module entry re-exports the CommonJS module's own objects, so its
// types are those of advertising.d.ts, not a second copy of them.
import advertising from './advertising.js';

export type {
  AdvertisingChannel,
  Channel,
  ServiceEntry,
  AdvertisementFields,
  ManufacturerData,
  PduFields,
  ServiceData,
  Structure,
  Advertisement,
} from './advertising.js';
export {
  channels,
  maxFrameLength,
  maxDataLength,
  advertisingData,
  advertisingPdu,
  radioFrame,
  dataLeft,
  readRadioFrame,
  parsePdu,
  parseRadioFrame,
  crc24,
  whiten,
} from './advertising.js';
export default advertising;
