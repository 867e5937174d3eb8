// The ES module entry re-exports the CommonJS module's own objects, so its
// types are those of radio.d.ts, not a second copy of them.
import radio from './radio.js';

export type {
  SendOptions, SendResult, StreamResult, ReceivedPacket, RadioStats, ScanOptions, ChannelHits, AdvertiseOptions,
  AdvertiseResult, AdvertisementsOptions, HeardAdvertisement, RadioEvents, GpioLine, OpenOptions, RegisterReading,
  RegisterDump, SendManyOptions, DeviceError, SpiDeviceInfo, GpioLineInfo, GpioChipInfo, DeviceList,
} from './radio.js';
export { Radio, listDevices } from './radio.js';
export default radio;
