// Compile-time checks of the vantri/advertising declarations, as CommonJS
// code sees them (advertising.mts checks the ES module entry).
import { BatteryService, RadioConfig, TemperatureService, UrlService } from 'vantri';
import {
  advertisingData,
  advertisingPdu,
  channels,
  crc24,
  dataLeft,
  maxDataLength,
  maxFrameLength,
  parsePdu,
  parseRadioFrame,
  radioFrame,
  readRadioFrame,
  whiten,
} from 'vantri/advertising';
import type { Advertisement, AdvertisementFields, AdvertisingChannel, Channel } from 'vantri/advertising';
import advertising = require('vantri/advertising');

type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
function assertType<T extends true>(): T | void {}

// Constants: literal and read-only.
const frameMax: 32 = maxFrameLength;
const dataMax: 21 = maxDataLength;
const first: 37 = channels[0].index;
const mhz: 2480 = channels[2].frequency;
const each: readonly Channel[] = channels;
// @ts-expect-error the channels are read-only
channels[0].radioChannel = 3;
// @ts-expect-error there are three channels
channels[3];
assertType<Equal<typeof advertising.radioFrame, typeof radioFrame>>();

// Building: every field optional but the PDU's address; services are the
// main module's services or bytes of AD structures.
const battery = new BatteryService();
const fields: AdvertisementFields = {
  flags: 0x06,
  shortName: 'vantri',
  txPower: -4,
  randomAddress: false,
  completeName: 'vantri beacon',
  serviceUuids: [0xfeaa],
  manufacturerData: { companyId: 0x0059, data: Buffer.from([1]) },
  services: [battery, new TemperatureService(), new UrlService(), Buffer.from([0x02, 0x01, 0x06]), new Uint8Array(0)],
};
const data: Buffer = advertisingData(fields);
const left: number = dataLeft({});
const pdu: Buffer = advertisingPdu({ ...fields, macAddress: 'C0:FF:EE:00:00:01' });
advertisingPdu({ macAddress: new Uint8Array(6) });
// @ts-expect-error a PDU needs an address
advertisingPdu(fields);
// @ts-expect-error a RadioConfig is not a service
advertisingData({ services: [new RadioConfig()] });
// @ts-expect-error services is a list
advertisingData({ services: battery });
// @ts-expect-error a misspelt field
advertisingData({ shortname: 'x' });
// @ts-expect-error txPower is a number
advertisingData({ txPower: '-4' });
// @ts-expect-error a company is needed
advertisingData({ manufacturerData: { data: Buffer.alloc(1) } });

// Frames: a new Buffer, or the caller's own target back.
const frame: Buffer = radioFrame(pdu, 37);
const into: Uint8Array = radioFrame(pdu, channels[1].index, new Uint8Array(32));
const view: DataView = radioFrame(new Uint8Array(pdu), 39, new DataView(new ArrayBuffer(32)));
assertType<Equal<ReturnType<typeof readRadioFrame>, Buffer | null>>();
for (const { index } of channels) radioFrame(pdu, index, Buffer.alloc(maxFrameLength));
// @ts-expect-error 36 is not an advertising channel
radioFrame(pdu, 36);
// @ts-expect-error the PDU is bytes
radioFrame([0x42, 0x06], 37);
// @ts-expect-error a target is bytes
radioFrame(pdu, 37, 32);

// Reading: null or an advertisement with every member present.
const ad: Advertisement | null = parseRadioFrame(frame, 37);
if (ad !== null) {
  const members: [number, boolean, Buffer | null, boolean, boolean] = [ad.pduType, ad.randomAddress, ad.macAddress, ad.rxAdd, ad.chSel];
  const peer: [Buffer | null, boolean | null] = [ad.peerAddress, ad.peerRandom];
  const company: number | undefined = ad.manufacturerData?.companyId;
  const uuids: number[] | null = ad.serviceUuids;
  // @ts-expect-error an extended PDU may lack the address
  const address: Buffer = ad.macAddress;
  const maybe: (number | string | null)[] = [ad.flags, ad.shortName, ad.completeName, ad.txPower, ad.batteryCharge, ad.temperature, ad.url];
  const uuid: number = ad.serviceData[0].uuid;
  const bytes: Buffer = ad.structures[0].data;
  // @ts-expect-error a member may be null
  const charge: number = ad.batteryCharge;
  // @ts-expect-error an advertisement holds plain values, not service objects
  const svc: BatteryService = ad.batteryCharge;
}
const parsed: Advertisement | null = parsePdu(readRadioFrame(frame, 38) ?? pdu);
const channel: AdvertisingChannel = 38;

// Low level.
const crc: Buffer = crc24(pdu);
crc24(pdu, 0x555555);
const white: Buffer = whiten(new DataView(pdu.buffer), 0);
// @ts-expect-error whiten needs its channel index
whiten(pdu);
