/// <reference types="node" />

// Errors thrown by the module are plain `Error` objects whose own `code`
// property names the failure ("InvalidArg", "NumberExpected",
// "StringExpected", "GenericFailure", ...). Every accessor and method throws
// `InvalidArg` "Failed to unwrap exclusive reference of `RadioConfig` type
// from napi value" (with its own class name) when `this` is not an object of
// its class; the member comments below list only the errors of their
// arguments. A failed write or call never changes the object.

declare const enumName: unique symbol;

/**
 * A member of one enumeration: its number, tagged with the enumeration's name
 * so that a member of another enumeration with the same number is refused
 * where this one is expected. Plain number literals of a member's value are
 * still accepted, as with TypeScript's own numeric enums.
 */
type EnumMember<Value extends number, Name extends string> = Value & { readonly [enumName]?: Name };

/**
 * Power amplifier level, lowest to highest transmit power step; the value is
 * the two-bit power field of the transceiver itself. A plain object with no
 * reverse mapping (`PaLevel[3]` is `undefined`).
 */
export declare const PaLevel: {
  readonly Min: EnumMember<0, 'PaLevel'>;
  readonly Low: EnumMember<1, 'PaLevel'>;
  readonly High: EnumMember<2, 'PaLevel'>;
  readonly Max: EnumMember<3, 'PaLevel'>;
};
export type PaLevel = (typeof PaLevel)[keyof typeof PaLevel];

/** Air data rate. A plain object with no reverse mapping. */
export declare const DataRate: {
  readonly Mbps1: EnumMember<0, 'DataRate'>;
  readonly Mbps2: EnumMember<1, 'DataRate'>;
  readonly Kbps250: EnumMember<2, 'DataRate'>;
};
export type DataRate = (typeof DataRate)[keyof typeof DataRate];

/** Length of the packet CRC. A plain object with no reverse mapping. */
export declare const CrcLength: {
  readonly Disabled: EnumMember<0, 'CrcLength'>;
  readonly Bit8: EnumMember<1, 'CrcLength'>;
  readonly Bit16: EnumMember<2, 'CrcLength'>;
};
export type CrcLength = (typeof CrcLength)[keyof typeof CrcLength];

/**
 * Occupancy of a transceiver FIFO. Exported for completeness: no member of
 * this module takes or returns it.
 */
export declare const FifoState: {
  readonly Full: EnumMember<0, 'FifoState'>;
  readonly Empty: EnumMember<1, 'FifoState'>;
  readonly Occupied: EnumMember<2, 'FifoState'>;
};
export type FifoState = (typeof FifoState)[keyof typeof FifoState];

/**
 * The configuration of a 2.4 GHz packet transceiver, held as images of its
 * registers. Values that fit a member's type but not the radio are clamped or
 * ignored, as each member says; values of the wrong type are refused.
 *
 * Unsigned 8-bit arguments are read as Node-API reads integers: no coercion
 * from strings, fractions truncated toward zero, NaN and the infinities taken
 * as 0, then the low 32 bits tested against 0–255. They throw
 * `GenericFailure` "Failed to convert u32 to u8" above 255 (a negative number
 * too), and `NumberExpected` "Failed to convert napi value of kind `String`
 * into an unsigned 8-bit integer" (with the value's kind) for a non-number,
 * a missing argument included.
 *
 * Addresses are always five bytes, element 0 first (the byte that tells pipes
 * 2 to 7 apart); `addressLength` neither truncates them nor shortens reads.
 * Byte arguments are any `ArrayBufferView` (a `Buffer`, another typed array,
 * a `DataView`): only the bytes of the view are read, at the time of the
 * call, and nothing is kept. `Buffer` results are new copies.
 */
export declare class RadioConfig {
  /**
   * A configuration with the defaults: channel 76, 1 Mbps, power `Max`, LNA on,
   * 16-bit CRC, 5-byte addresses, auto-ack on pipes 0–5, retry delay code 5
   * and count 15, payload length 32, only pipe 1 open, addresses E7E7E7E7E7
   * (pipe 0 and transmit) and C2C2C2C2C2 (pipe 1), first bytes C3–C8 for
   * pipes 2–7. Arguments are ignored.
   *
   * @throws `InvalidArg` "Class constructor `RadioConfig` cannot be invoked
   * without 'new'" when called without `new`.
   */
  constructor();

  /**
   * Ack payloads (FEATURE EN_ACK_PAY). Default false. Turning them on also turns
   * dynamic payloads on and sets `autoAck` to 255 (all eight pipes); turning
   * them off leaves dynamic payloads and `autoAck` as they are. Any value is
   * taken by its truthiness; never throws for its argument.
   */
  get ackPayloads(): boolean;
  set ackPayloads(value: boolean);

  /**
   * Address width in bytes, 2 to 5. Default 5. Written values are clamped:
   * 0, 1, 2 give 2; 3 and 4 stay; 5 and above give 5. Stored address bytes are
   * left as they are.
   *
   * @throws the unsigned 8-bit errors (see the class) for values above 255 or
   * non-numbers.
   */
  get addressLength(): number;
  set addressLength(value: number);

  /**
   * Ask-no-ack (FEATURE EN_DYN_ACK). Default false. Any value is taken by its
   * truthiness; never throws for its argument.
   */
  get askNoAck(): boolean;
  set askNoAck(value: boolean);

  /**
   * Automatic acknowledgement mask (EN_AA), 0–255: bit p enables it on pipe p.
   * Default 63 (pipes 0–5). All eight bits are stored unchecked.
   *
   * @throws the unsigned 8-bit errors (see the class).
   */
  get autoAck(): number;
  set autoAck(value: number);

  /**
   * Retransmit count, 0 to 15. Default 15. Read-only: set it with
   * {@link RadioConfig.setAutoRetries}.
   */
  get autoRetryCount(): number;

  /**
   * Retransmit delay code, 0 to 15. Default 5. Read-only: set it with
   * {@link RadioConfig.setAutoRetries}.
   */
  get autoRetryDelay(): number;

  /**
   * RF channel, 0 to 125. Default 76. Written values above 125 are clamped to
   * 125.
   *
   * @throws the unsigned 8-bit errors (see the class): 256 or more, negative
   * numbers and non-numbers are refused, not clamped.
   */
  get channel(): number;
  set channel(value: number);

  /**
   * Closes a receive pipe. Pipes 0 to 7; 8 or more are ignored. The pipe's
   * address stays as it was.
   *
   * @throws the unsigned 8-bit errors (see the class) for `pipe`.
   */
  closeRxPipe(pipe: number): void;

  /**
   * CRC length. Default `CrcLength.Bit16`. Fractions are truncated toward zero.
   *
   * @throws `InvalidArg` "value `N` does not match any variant of enum
   * `CrcLength`" for a number that is no member; a non-number throws
   * "Failed to convert napi value into enum `CrcLength`. NumberExpected,
   * Failed to convert napi value of kind `String` into a signed 32-bit
   * integer" with code `NumberExpected` (and the value's kind).
   */
  get crcLength(): CrcLength;
  set crcLength(value: CrcLength);

  /**
   * Air data rate. Default `DataRate.Mbps1`. Fractions are truncated toward
   * zero.
   *
   * @throws `InvalidArg` "value `N` does not match any variant of enum
   * `DataRate`"; for a non-number, `NumberExpected` "Failed to convert napi
   * value into enum `DataRate`. NumberExpected, ..." as for `crcLength`.
   */
  get dataRate(): DataRate;
  set dataRate(value: DataRate);

  /**
   * Dynamic payloads (FEATURE EN_DPL). Default false. Turning them off also
   * turns ack payloads off. Any value is taken by its truthiness; never
   * throws for its argument.
   */
  get dynamicPayloads(): boolean;
  set dynamicPayloads(value: boolean);

  /**
   * The receive address of a pipe, as a new 5-byte `Buffer`. Pipes 0 and 1
   * have full addresses; pipes 2 to 7 are their own first byte followed by
   * bytes 1–4 of pipe 1. For pipe 8 or more the first byte is whatever the
   * previous address read produced (0 on a new object), followed by bytes
   * 1–4 of pipe 1.
   *
   * @throws the unsigned 8-bit errors (see the class) for `pipe`.
   */
  getRxAddress(pipe: number): Buffer;

  /**
   * Whether a receive pipe is open. Pipes 8 or more read false. Only pipe 1 is
   * open by default.
   *
   * @throws the unsigned 8-bit errors (see the class) for `pipe`.
   */
  isRxPipeEnabled(pipe: number): boolean;

  /**
   * Low-noise amplifier enable. Default true. Any value is taken by its
   * truthiness; never throws for its argument.
   */
  get lnaEnable(): boolean;
  set lnaEnable(value: boolean);

  /**
   * Power amplifier level. Default `PaLevel.Max`. Fractions are truncated
   * toward zero.
   *
   * @throws `InvalidArg` "value `N` does not match any variant of enum
   * `PaLevel`" (for instance 4 or -1); for a non-number, `NumberExpected`
   * "Failed to convert napi value into enum `PaLevel`. NumberExpected, ..." as
   * for `crcLength`.
   */
  get paLevel(): PaLevel;
  set paLevel(value: PaLevel);

  /**
   * Static payload length in bytes, one value for all pipes. Default 32. Stored
   * unchecked: 0 and values above 32 are kept as given.
   *
   * @throws the unsigned 8-bit errors (see the class).
   */
  get payloadLength(): number;
  set payloadLength(value: number);

  /**
   * Whether the data-received interrupt is enabled (its mask bit clear).
   * Default true. Any value is taken by its truthiness; never throws for its
   * argument.
   */
  get rxDr(): boolean;
  set rxDr(value: boolean);

  /**
   * Sets the retransmit delay code and count; each is clamped to 15.
   *
   * @throws the unsigned 8-bit errors (see the class) for the first argument
   * that fails, `delay` first; a missing `count` throws `NumberExpected`.
   * Nothing is changed then.
   */
  setAutoRetries(delay: number, count: number): void;

  /**
   * Gives a receive pipe an address and opens the pipe. Pipes 0 and 1 take the
   * first five bytes of `address` (a shorter address replaces only its own
   * length, the rest is kept); pipes 2 to 7 take only the first byte, their
   * other bytes being those of pipe 1. An empty address, or a pipe of 8 or
   * more, changes nothing, not even the open pipes.
   *
   * @throws the unsigned 8-bit errors (see the class) for `pipe`;
   * `InvalidArg` "Failed to create reference from Buffer" when `address` is a
   * primitive other than a symbol (a string, or missing), `InvalidArg`
   * "Failed to get Buffer pointer and length" for a symbol or an object that
   * is not an `ArrayBufferView`.
   */
  setRxAddress(pipe: number, address: ArrayBufferView): void;

  /**
   * Transmit address. Reads give a new 5-byte `Buffer` (default E7E7E7E7E7).
   * A write takes an `ArrayBufferView` of any length: its first five bytes
   * replace the address, a shorter one replaces only its own length, an empty
   * one changes nothing. Independent of the pipe 0 address.
   *
   * @throws `InvalidArg` "Failed to create reference from Buffer" for a
   * primitive other than a symbol, `InvalidArg` "Failed to get Buffer pointer
   * and length" for a symbol or an object that is not an `ArrayBufferView`.
   */
  get txAddress(): Buffer;
  set txAddress(value: ArrayBufferView);

  /**
   * Whether the maximum-retransmits interrupt is enabled (its mask bit clear).
   * Default true. Any value is taken by its truthiness; never throws for its
   * argument.
   */
  get txDf(): boolean;
  set txDf(value: boolean);

  /**
   * Whether the data-sent interrupt is enabled (its mask bit clear). Default
   * true. Any value is taken by its truthiness; never throws for its argument.
   */
  get txDs(): boolean;
  set txDs(value: boolean);
}

/**
 * A new `RadioConfig` whose frames line up with BLE advertising packets:
 * channel 2 (2402 MHz, advertising channel 37), 1 Mbps, power `Max`, LNA on,
 * CRC disabled, 4-byte addresses, no auto-ack and no retransmits, payload
 * length 32, no dynamic or ack payloads, all interrupts enabled, transmit
 * address 71 91 7D 6B E7 and pipe 1 address 71 91 7D 6B C2 (the advertising
 * access address 8E89BED6, bit-reversed), only pipe 1 open. Every call
 * returns a distinct object; arguments are ignored.
 */
export declare function bleConfig(): RadioConfig;

/**
 * Battery Service data (UUID 0x180F): one 5-byte advertising-data structure
 * of type 0x16.
 */
export declare class BatteryService {
  /**
   * Battery level 0, bytes 04 16 0F 18 00. Arguments are ignored.
   *
   * @throws `InvalidArg` "Class constructor `BatteryService` cannot be
   * invoked without 'new'" when called without `new`.
   */
  constructor();

  /**
   * A new copy of the structure's 5 bytes: 04 16 0F 18, then the level.
   */
  get buffer(): Buffer;

  /**
   * Battery level, 0–255, stored unchanged (no clamp to 100). Default 0.
   *
   * @throws `GenericFailure` "Failed to convert u32 to u8" above 255 or below
   * 0; `NumberExpected` "Failed to convert napi value of kind `String` into an
   * unsigned 8-bit integer" (with the value's kind) for a non-number.
   */
  get data(): number;
  set data(value: number);
}

/**
 * Health Thermometer data (UUID 0x1809): one 8-byte advertising-data
 * structure of type 0x16 carrying an IEEE 11073-20601 32-bit FLOAT with
 * exponent -2 (a signed 24-bit mantissa in hundredths of a degree).
 */
export declare class TemperatureService {
  /**
   * Temperature 0, bytes 07 16 09 18 00 00 00 FE. Arguments are ignored.
   *
   * @throws `InvalidArg` "Class constructor `TemperatureService` cannot be
   * invoked without 'new'" when called without `new`.
   */
  constructor();

  /**
   * A new copy of the structure's 8 bytes: 07 16 09 18, the signed 24-bit
   * mantissa (two's complement, little-endian, hundredths of a degree), FE.
   */
  get buffer(): Buffer;

  /**
   * Temperature in degrees Celsius, resolution 0.01; any number is accepted.
   * A write converts to single precision, multiplies by 100 in single
   * precision and rounds to the nearest hundredth, halves away from zero,
   * keeping the sign (-10 stores -1000). A finite value beyond
   * ±83886.05 is clamped to the largest finite mantissa ±8388605 (1e39
   * included). NaN stores the format's NaN, ±Infinity its ±INFINITY. Reads
   * give the single-precision value widened (36.6 reads back as
   * 36.599998474121094, the clamp as ±83886.046875); the special values read
   * as `NaN`, `Infinity` or `-Infinity`.
   *
   * @throws `NumberExpected` "Failed to convert napi value of kind `String`
   * into a 64-bit float" (with the value's kind) for a non-number.
   */
  get data(): number;
  set data(value: number);
}

/**
 * Eddystone-URL frame (UUID 0xFEAA): an advertising-data structure of type
 * 0x16, at most 18 bytes, with the URL compressed by the Eddystone scheme
 * and expansion codes.
 */
export declare class UrlService {
  /**
   * An empty structure (`buffer` is the single byte 00) with TX power -25.
   * Arguments are ignored.
   *
   * @throws `InvalidArg` "Class constructor `UrlService` cannot be invoked
   * without 'new'" when called without `new`.
   */
  constructor();

  /**
   * A new copy of the structure: the length byte and the bytes it counts, 1 to
   * 18 bytes (the single byte 00 until `data` is first written).
   */
  get buffer(): Buffer;

  /**
   * The URL. Known prefixes (case-sensitive "http://www.", "https://www.",
   * "http://", "https://") and the domain endings ".com/", ".org", ... take one
   * byte each, every other character one byte; at most 11 encoded bytes fit
   * after a prefix, 12 without. Every URL written reads back as written, with
   * one exception: a URL without a known prefix that begins with ".com/",
   * ".org/", ".edu/" or ".net/" reads back with that ending taken as a prefix
   * (".com/x" reads "http://www.x"). Reads "" until first written.
   *
   * @throws `InvalidArg`, leaving the URL as it was, for a URL that cannot be
   * stored: "URL needs 16 encoded bytes, 11 fit" when it is too long, "URL
   * character U+20AC at position 14 cannot be encoded" for a character above
   * U+00FF or one of U+0000 to U+000D (the position is the index in the
   * string, so `url.codePointAt(14)` is the character; the first such
   * character is named, whatever the length). `StringExpected` "Failed to
   * convert JavaScript value `Number 5` into a string" (describing the value
   * given) for a non-string; if describing an object makes `JSON.stringify`
   * throw, that exception is thrown as it is.
   */
  get data(): string;
  set data(value: string);

  /**
   * The frame's TX power in dBm (the power at 0 m), -128 to 127. Default -25.
   * A plain number, not a {@link PaLevel} member: it is byte 5 of the frame,
   * not the radio's power setting. Writing it changes neither the URL nor the
   * length byte.
   *
   * @throws `GenericFailure` "Failed to convert i32 to i8" outside -128–127;
   * `NumberExpected` "Failed to convert napi value of kind `String` into a
   * signed 8-bit integer" (with the value's kind) for a non-number.
   */
  get paLevel(): number;
  set paLevel(value: number);
}

/**
 * The fields of one BLE advertisement. Objects come only from native code;
 * every read builds a new value, and the service objects are independent
 * copies, so changing them changes nothing here.
 */
export declare class BlePayload {
  /**
   * Not constructible from scripts.
   *
   * @throws an `Error` without `code`: "Class contains no `constructor`, can
   * not new it!".
   */
  private constructor();

  /** The battery service, as a new copy, or `null` when absent. */
  get batteryCharge(): BatteryService | null;

  /** The advertiser's address as a new `Buffer` of any length (possibly empty). */
  get macAddress(): Buffer;

  /** The short name, or `null` when absent. */
  get shortName(): string | null;

  /** The temperature service, as a new copy, or `null` when absent. */
  get temperature(): TemperatureService | null;

  /** TX power in dBm, -128 to 127, or `null` when absent. */
  get txPower(): number | null;

  /** The URL service, as a new copy, or `null` when absent. */
  get url(): UrlService | null;
}

export {};
