/// <reference types="node" />
// vantri/advertising: BLE advertisements as the transceiver sends them (the
// PDU, its CRC-24, whitening for the channel and the bit order, ready for the
// TX FIFO), and the way back from a received frame to its fields.
//
// Errors are plain `Error` objects with an own `code`, as in the main module:
// `InvalidArg` for a value of the right type that cannot be used (the message
// says why), and the main module's conversion errors (`NumberExpected`,
// `StringExpected`, `ObjectExpected`, ...) for a value of the wrong type.
// Nothing is written to a `target` when a call fails. Reading never throws
// because of what a frame holds.

import type { BatteryService, TemperatureService, UrlService } from './index.js';

/** A BLE advertising channel index. */
export type AdvertisingChannel = 37 | 38 | 39;

/** One advertising channel and where the transceiver finds it. */
export interface Channel {
  /** The BLE channel index. */
  readonly index: AdvertisingChannel;
  /** The transceiver's `channel` setting: MHz above 2400. */
  readonly radioChannel: number;
  /** The centre frequency in MHz. */
  readonly frequency: number;
}

/**
 * The three advertising channels, 37, 38 and 39, in that order. The array and
 * each channel object are frozen.
 */
export declare const channels: readonly [
  { readonly index: 37; readonly radioChannel: 2; readonly frequency: 2402 },
  { readonly index: 38; readonly radioChannel: 26; readonly frequency: 2426 },
  { readonly index: 39; readonly radioChannel: 80; readonly frequency: 2480 },
];

/** The longest frame: the transceiver's payload FIFO, 32 bytes. */
export declare const maxFrameLength: 32;

/**
 * The advertising data that fits in one frame: 32 − 2 header − 6 address − 3
 * CRC = 21 bytes.
 */
export declare const maxDataLength: 21;

/** One entry of {@link AdvertisementFields.services}. */
export type ServiceEntry = BatteryService | TemperatureService | UrlService | ArrayBufferView;

/**
 * What an advertisement carries. Every member is optional; the AD structures
 * appear in the order flags, service UUIDs, short name, complete name, TX
 * power, manufacturer data, services, whatever the order of the members. A
 * name that is not a field is refused.
 *
 * @throws `InvalidArg` "unknown field `service`: did you mean `services`?".
 */
export interface AdvertisementFields {
  /**
   * The advertiser's address as it is written, most significant byte first:
   * 6 bytes, or text such as `"C0:FF:EE:00:00:01"` (six hex pairs of either
   * case separated by `:`). Required by {@link advertisingPdu}; the other
   * calls check it when it is given.
   *
   * @throws `InvalidArg` "macAddress of 5 bytes is not 6 bytes", or
   * "macAddress \"C0-FF-EE-00-00-01\" is not of the form \"C0:FF:EE:00:00:01\"".
   */
  macAddress?: string | ArrayBufferView;
  /**
   * Whether the address is random (the header's TxAdd bit). Read by
   * truthiness. Default `true`. A random address's two most significant bits
   * say its kind (11 static, 01 resolvable private, 00 non-resolvable
   * private); 10 is reserved, and the random part may be neither all 0 nor
   * all 1.
   *
   * @throws `InvalidArg` "macAddress 80:00:00:00:00:01 is random with the top
   * bits 10, which are reserved: ...", "macAddress C0:00:00:00:00:00 is a
   * random static address whose random part is all zeros: ...".
   */
  randomAddress?: boolean;
  /**
   * The Flags structure (type 0x01), 0 to 255. Absent when not given.
   *
   * @throws `InvalidArg` "flags 256 is outside 0 to 255".
   */
  flags?: number;
  /**
   * The Complete List of 16-bit Service UUIDs (type 0x03), each 0 to 0xFFFF:
   * `[0xFEAA]` for an Eddystone frame.
   *
   * @throws `InvalidArg` "serviceUuids[0] 65536 is outside 0 to 0xFFFF".
   */
  serviceUuids?: readonly number[];
  /** The Shortened Local Name structure (type 0x08), as UTF-8. */
  shortName?: string;
  /** The Complete Local Name structure (type 0x09), as UTF-8. */
  completeName?: string;
  /**
   * The TX Power Level structure (type 0x0A) in dBm, -128 to 127.
   *
   * @throws `InvalidArg` "txPower 128 is outside -128 to 127".
   */
  txPower?: number;
  /**
   * The Manufacturer Specific Data structure (type 0xFF): the company
   * identifier, little-endian, then `data` (default none).
   *
   * @throws `InvalidArg` "manufacturerData.companyId 65536 is outside 0 to
   * 0xFFFF", "manufacturerData.companyId is required: ...".
   */
  manufacturerData?: ManufacturerData;
  /**
   * Service structures, in their order: a service object of the main module
   * (its `buffer`, as it is), or bytes of complete AD structures (copied as
   * given).
   *
   * @throws `InvalidArg` for an entry that is neither ("services[1] is neither
   * a BatteryService, TemperatureService or UrlService nor a Buffer"), for
   * bytes that are not whole AD structures ("services[0] has an AD structure
   * of length 0 at byte 3", "... that runs past the end: ..."), and for a
   * `UrlService` whose URL was never written ("services[0] is a UrlService
   * without a URL: set its data first"), whose single 0 byte would end the data.
   */
  services?: readonly ServiceEntry[];
}

/** Manufacturer Specific Data (AD type 0xFF). */
export interface ManufacturerData {
  /** The company identifier assigned by the Bluetooth SIG, 0 to 0xFFFF. */
  companyId: number;
  /** The bytes after it: a new copy when read. */
  data?: ArrayBufferView;
}

/** {@link AdvertisementFields} with the address that a PDU needs. */
export interface PduFields extends AdvertisementFields {
  macAddress: string | ArrayBufferView;
}

/** Service data with a 16-bit UUID (AD type 0x16). */
export interface ServiceData {
  /** The UUID, e.g. 0x180F. */
  uuid: number;
  /** A new copy of the bytes after the UUID. */
  data: Buffer;
}

/** One AD structure. */
export interface Structure {
  /** The AD type. */
  type: number;
  /** A new copy of the bytes after the type. */
  data: Buffer;
}

/**
 * A received advertisement: a plain object that always has every member, with
 * `null` (or an empty array) for what the packet lacks. The AD members are
 * read only for ADV_IND (0), ADV_NONCONN_IND (2), SCAN_RSP (4),
 * ADV_SCAN_IND (6) and after an extended header (7, 8). When a type appears twice the first gives the member;
 * `serviceData` and `structures` list every one. A length byte of 0 ends the
 * data, and a structure that runs past the end is not read.
 */
export interface Advertisement {
  /** The PDU type: header bits 0–3. */
  pduType: number;
  /**
   * Whether the advertiser's address is random: the header's TxAdd bit, or
   * RxAdd for SCAN_REQ and CONNECT_IND, where the advertiser's address is
   * the second one.
   */
  randomAddress: boolean;
  /**
   * The advertiser's address (AdvA), 6 bytes, most significant first; `null`
   * when the PDU has none (an extended header without AdvA, a reserved type).
   */
  macAddress: Buffer | null;
  /** Whether {@link peerAddress} is random; `null` without one. */
  peerRandom: boolean | null;
  /**
   * The other address: the scanner's (SCAN_REQ), the initiator's
   * (CONNECT_IND), or the target's (ADV_DIRECT_IND, an extended header's
   * TargetA); `null` when the PDU has none.
   */
  peerAddress: Buffer | null;
  /** The header's RxAdd bit. */
  rxAdd: boolean;
  /** The header's ChSel bit. */
  chSel: boolean;
  /** Flags (type 0x01), or `null`. */
  flags: number | null;
  /** Shortened Local Name (type 0x08); invalid UTF-8 reads as U+FFFD. */
  shortName: string | null;
  /** Complete Local Name (type 0x09); invalid UTF-8 reads as U+FFFD. */
  completeName: string | null;
  /** TX Power Level (type 0x0A) in dBm, signed. */
  txPower: number | null;
  /** Manufacturer Specific Data (type 0xFF), when it holds a company identifier. */
  manufacturerData: { companyId: number; data: Buffer } | null;
  /** The 16-bit UUIDs of the first list (type 0x03 or 0x02). */
  serviceUuids: number[] | null;
  /** Byte 0 of the service data with UUID 0x180F. */
  batteryCharge: number | null;
  /**
   * The service data with UUID 0x1809 read as an IEEE 11073-20601 FLOAT, the
   * double nearest to its value (a `TemperatureService` reads the same bytes
   * in single precision). NaN, NRes and the reserved value read as `NaN`,
   * ±INFINITY as `±Infinity`.
   */
  temperature: number | null;
  /**
   * The URL of an Eddystone-URL frame (service data 0xFEAA, frame type 0x10),
   * decoded as `UrlService`'s `data` reads it; `null` for other frame types.
   */
  url: string | null;
  /** Every 16-bit service data structure, in packet order. */
  serviceData: ServiceData[];
  /** Every AD structure, in packet order. */
  structures: Structure[];
  /**
   * What the PDU holds that its format does not allow, one sentence each (a
   * payload length wrong for the PDU type, a structure cut off, a TX Power
   * Level that is not 1 byte, an extended header shorter than its flags
   * say, ...); empty for a clean PDU. The members above are still read.
   */
  problems: string[];
}

/**
 * The AD structures of `fields`, as a new `Buffer`, in the order of
 * {@link AdvertisementFields}.
 *
 * @throws `InvalidArg` "advertising data of 22 bytes does not fit: 21 fit"
 * beyond {@link maxDataLength}, and for a field that cannot be used (see
 * {@link AdvertisementFields}); `ObjectExpected` when `fields` is not an object.
 */
export declare function advertisingData(fields: AdvertisementFields): Buffer;

/**
 * The legacy ADV_NONCONN_IND PDU, as a new `Buffer`: the header (type 0b0010,
 * plus TxAdd 0x40 for a random address; then the payload length, 6 + data),
 * the address least significant byte first, then {@link advertisingData}.
 *
 * @throws `InvalidArg` "macAddress is required: ..." without an address, and as
 * {@link advertisingData} does.
 */
export declare function advertisingPdu(fields: PduFields): Buffer;

/**
 * What to load into the transceiver's TX FIFO for advertising channel
 * `channel`: the PDU and its CRC-24, whitened for the channel, each byte's bits
 * reversed (the transceiver sends a byte most significant bit first, BLE least
 * significant bit first). The frame is the PDU's length + 3, at most 32 bytes,
 * as a new `Buffer`.
 *
 * @throws `InvalidArg` "channel 36 is not an advertising channel: 37, 38 or
 * 39", or "a PDU of 30 bytes makes a frame of 33 bytes: 32 fit";
 * `NumberExpected` for a channel that is not a number.
 */
export declare function radioFrame(pdu: ArrayBufferView, channel: AdvertisingChannel): Buffer;
/**
 * {@link radioFrame} written at the start of `target`, which is returned; no
 * new `Buffer` is made and the bytes after the frame are left as they were.
 * `target` may hold the PDU itself.
 *
 * @throws as the call without `target` does, and `InvalidArg` "target of 13
 * bytes is too short: the frame has 14". Nothing is written when it throws.
 */
export declare function radioFrame<Target extends ArrayBufferView>(
  pdu: ArrayBufferView,
  channel: AdvertisingChannel,
  target: Target,
): Target;

/**
 * {@link maxDataLength} minus the length of {@link advertisingData}`(fields)`:
 * the bytes still free, negative when the data does not fit.
 *
 * @throws as {@link advertisingData} does, except for data that does not fit.
 */
export declare function dataLeft(fields: AdvertisementFields): number;

/**
 * The PDU carried by a received frame, as a new `Buffer`: the inverse of
 * {@link radioFrame}. `null` when the frame is shorter than its header says,
 * the header's length is below 6, or the CRC does not match. Bytes after the
 * CRC are ignored, so a fixed 32-byte payload reads as it comes.
 *
 * @throws `InvalidArg` when `frame` is not a Buffer or view, or `channel` is
 * not 37, 38 or 39; never because of what the frame holds.
 */
export declare function readRadioFrame(frame: ArrayBufferView, channel: AdvertisingChannel): Buffer | null;

/**
 * The advertisement a PDU carries, or `null` when the PDU is malformed
 * (shorter than 8 bytes, or a header length below 6 or past the end). Bytes
 * after the header's length are ignored.
 *
 * @throws `InvalidArg` when `pdu` is not a Buffer or view; never because of
 * what it holds.
 */
export declare function parsePdu(pdu: ArrayBufferView): Advertisement | null;

/**
 * {@link parsePdu}`(`{@link readRadioFrame}`(frame, channel))`, `null` if
 * either step gives `null`.
 *
 * @throws as {@link readRadioFrame} does.
 */
export declare function parseRadioFrame(frame: ArrayBufferView, channel: AdvertisingChannel): Advertisement | null;

/**
 * The CRC-24 of `bytes` as the 3 bytes that follow them in a packet, in the
 * same byte and bit order as `bytes`, as a new `Buffer`.
 *
 * @param init - The 24-bit initial value; default 0x555555, the advertising
 * channels' value.
 * @throws `InvalidArg` "CRC init 16777216 does not fit in 24 bits";
 * `NumberExpected` for an `init` that is not a number.
 */
export declare function crc24(bytes: ArrayBufferView, init?: number): Buffer;

/**
 * `bytes` whitened for BLE channel index 0 to 39 (the LFSR x^7 + x^4 + 1,
 * seeded with 1 and the index, applied least significant bit first), as a new
 * `Buffer`; `bytes` is left as it is. Its own inverse.
 *
 * @throws `InvalidArg` "channel index 40 is outside 0 to 39".
 */
export declare function whiten(bytes: ArrayBufferView, channelIndex: number): Buffer;
