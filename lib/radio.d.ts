/// <reference types="node" />
// vantri/radio: the transceiver driven through a transport, with auto-ack,
// streams, ACK payloads, a channel survey, BLE beacons and a BLE scanner.
//
// Every failure is a plain `Error` with an own `code`, as in the main module:
// `InvalidArg` for input the radio cannot take (a payload of 0 or more than 32
// bytes, a pipe outside 0 to 5, `send` while listening); `NoTransceiver` for a
// chip that does not answer (STATUS reading FF, a listener's zeros, `begin`'s
// read-back); `RadioClosed` for every call after `close()` and the calls it
// ended; the system's errno name (`EIO`, `ESHUTDOWN`, ...) for a refused SPI or
// GPIO call; `ABORT_ERR` (named `AbortError`) for a call whose signal aborted.
// A refused call changes nothing; a failed one leaves CE low, its payloads
// flushed and its flags cleared.

import { EventEmitter } from 'node:events';
import type { RadioConfig } from './index.js';
import type { Advertisement } from './advertising.js';
import type { VirtualRadio } from './sim.js';

/**
 * A host's wake-up latency, drawn for every wake-up through the event loop
 * (an IRQ edge, or a deadline further than 20 µs away): log-normal with this
 * median, never below `minUs`, capped at `maxUs` (three standard deviations
 * out). Whole microseconds, `minUs <= medianUs <= maxUs`.
 */
export interface HostLatency {
  minUs: number;
  medianUs: number;
  maxUs: number;
}

export interface VirtualOptions {
  /**
   * The SPI clock: each transaction takes 8 bits a byte at this rate, and
   * 2 µs more for chip select and the controller. Default 8 MHz; at most
   * 10 MHz, the chip's limit.
   */
  speedHz?: number;
  /**
   * How late the host wakes: `'none'` (the default: at once), `'linux'` (a
   * Linux board's event loop woken from a GPIO line: { minUs: 60, medianUs:
   * 300, maxUs: 5000 }, so a few hundred µs typical and a tail to a few ms),
   * or a distribution of its own.
   */
  hostLatency?: 'none' | 'linux' | HostLatency;
  /** Seeds the latency's draws: the same seed gives the same run. Default 0. */
  seed?: number;
}

export interface SendOptions {
  /** Sent with W_TX_PAYLOAD_NOACK (needs `askNoAck` in the configuration). Default `false`. */
  noAck?: boolean;
  /** Read OBSERVE_TX for the retransmit count: one more SPI transaction. Default `true`. */
  retransmits?: boolean;
}

export interface SendResult {
  /** The ACK arrived; for `noAck` and with auto-ack off: the packet was sent. */
  acked: boolean;
  /** From OBSERVE_TX; null when not asked for and the packet was acked. */
  retransmits: number | null;
  /** What the receiver sent with its ACK, or null. */
  ackPayload: Buffer | null;
}

export interface StreamResult {
  sent: number;
  acked: number;
  lost: number;
}

export interface ReceivedPacket {
  /** 0 to 5. */
  pipe: number;
  payload: Buffer;
  /**
   * Microseconds on the radio's clock when the driver took it from the chip:
   * the virtual air's time on a virtual radio, the host's monotonic clock
   * over Linux.
   */
  time: number;
}

export interface RadioStats {
  sent: number;
  acked: number;
  lost: number;
  retransmits: number;
  received: number;
  /** Dynamic payload widths above 32, flushed from the RX FIFO. */
  oversized: number;
  /** Advertisements heard whose CRC failed. */
  crcErrors: number;
}

export interface SendManyOptions {
  signal?: AbortSignal;
}

export interface ScanOptions {
  signal?: AbortSignal;
  /** RF channels 0 to 125; default all of them, in order. */
  channels?: readonly number[];
  /** Microseconds of listening per look, at least 40. Default 128. */
  dwell?: number;
  /** Looks per channel, at least 1. Default 1. */
  passes?: number;
}

export interface ChannelHits {
  channel: number;
  /** In how many looks the received-power detector fired. */
  hits: number;
}

export interface AdvertiseOptions {
  /**
   * Milliseconds from one advertising event to the next, before advDelay:
   * a whole number from 20 to 10485759. Default 100.
   */
  interval?: number;
  /** Advertising events. Default `Infinity`: until `signal` aborts. */
  rounds?: number;
  /**
   * Seeds the generator of advDelay (0 to 4294967295), so that a run can be
   * repeated; a random seed unless given.
   */
  seed?: number;
  /** Ends the beacon within one event: the promise rejects with an `AbortError`. */
  signal?: AbortSignal;
}

export interface AdvertiseResult {
  /** Advertising events sent. */
  rounds: number;
  /** Frames sent: three an event. */
  frames: number;
}

export interface AdvertisementsOptions {
  /** 37, 38 or 39 only; by default the scanner hops over all three. */
  channel?: 37 | 38 | 39;
  /** Milliseconds on each channel while hopping, 1 or more. Default 100. */
  window?: number;
  /**
   * Milliseconds in which an advertisement with the address and AD data of
   * one yielded before is left out; 0 (the default) yields every one.
   */
  duplicateWindow?: number;
  signal?: AbortSignal;
}

/** An advertisement as a scanner hears it. */
export interface HeardAdvertisement extends Advertisement {
  /** The advertising channel it was heard on: 37, 38 or 39. */
  channel: 37 | 38 | 39;
  /** Microseconds on the radio's clock when it was taken from the chip. */
  time: number;
  /** The PDU as received (its header's length of it), for a capture. */
  pdu: Buffer;
}

export interface RadioEvents {
  packet: [packet: ReceivedPacket];
  /** Listening stopped on a failure (CE low): `NoTransceiver` or the system's code. */
  error: [err: Error & { code: string }];
}

/** One register as the chip holds it now. */
export interface RegisterReading {
  /** 0x00 to 0x1D. */
  address: number;
  /** As the chip's documentation names it: `'CONFIG'`, `'RX_ADDR_P0'`, ... */
  name: string;
  /** What the chip clocked out: 5 bytes for RX_ADDR_P0, RX_ADDR_P1 and TX_ADDR (least significant first), 1 for the others. */
  bytes: Buffer;
  /** Its bit fields by their documented names: one bit as a boolean, wider fields as numbers; none for an address. */
  fields: { [fieldName: string]: number | boolean };
}

export interface RegisterDump {
  /** Every register, in address order. */
  registers: RegisterReading[];
  /** One line a register (address, name, bytes in hex, fields), for a bug report. */
  text: string;
}

/** A GPIO line: the name the kernel reports for it (`'GPIO25'`), or a chip and an offset. */
export type GpioLine = string | { chip: string; line: number };

export interface OpenOptions {
  /** The spidev device. Default `'/dev/spidev0.0'`. */
  spi?: string;
  /** The SPI clock in Hz, 1 to 10 000 000 (the chip's limit). Default 8 000 000. */
  speedHz?: number;
  /** The chip-enable line, an output. */
  ce: GpioLine;
  /** The IRQ line, an input with falling-edge events; without it STATUS is polled. */
  irq?: GpioLine;
}

export declare class Radio extends EventEmitter<RadioEvents> {
  private constructor();
  /**
   * A Radio driving a virtual transceiver, on its air's one clock: every wait
   * of its host is a wake-up event on the air, so operations of radios on one
   * air overlap in virtual time. The host is modelled as `options` say.
   * @throws `InvalidArg` for an unknown option or a value out of range.
   */
  static virtual(virtualRadio: VirtualRadio, options?: VirtualOptions): Radio;
  /**
   * A Radio on real hardware through Linux spidev and the GPIO character
   * device (Linux 5.10 or later). Rejects with an `Error` whose `code` is the
   * system's (`ENOENT`, `EACCES`, `EBUSY`) and whose message says what to do.
   */
  static open(options: OpenOptions): Promise<Radio>;
  /**
   * CE low, the configuration written with the chip powered down, the
   * start-up time waited, every register read back.
   * @throws `InvalidArg` "no transceiver answered: RF_CH wrote 28, read 00"
   *   (the first register, in the order written, that reads back otherwise).
   */
  begin(config?: RadioConfig): Promise<void>;
  /** Rewrites the configuration in standby, and reads it back. */
  configure(config: RadioConfig): Promise<void>;
  /** What the chip holds, read from its registers; null before `begin`. */
  readonly config: RadioConfig | null;
  /** Counted since `begin`. */
  readonly stats: RadioStats;
  readonly listening: boolean;
  /** SPI transactions with the chip since the radio was made. */
  readonly transactions: number;
  /** Every register read from the chip now (after the calls made before it), named and decoded. */
  dumpRegisters(): Promise<RegisterDump>;
  /** One packet; a lost link is a result (`acked` false), not an error. */
  send(payload: ArrayBufferView, options?: SendOptions): Promise<SendResult>;
  /** A stream: the TX FIFO kept full with CE held high. */
  sendMany(payloads: readonly ArrayBufferView[], options?: SendManyOptions): Promise<StreamResult>;
  startListening(): void;
  stopListening(): void;
  /** The oldest packet received and not handed out yet, or null. */
  read(): ReceivedPacket | null;
  /** The payload the chip sends with the next ACK on `pipe` (0 to 5); needs `ackPayloads`. */
  setAckPayload(pipe: number, bytes: ArrayBufferView): void;
  /** Received packets until `signal` aborts or the radio closes. */
  packets(options?: { signal?: AbortSignal }): AsyncGenerator<ReceivedPacket, void, undefined>;
  /** A channel survey with the received-power detector. */
  scan(options?: ScanOptions): Promise<ChannelHits[]>;
  /**
   * The BLE beacon: advertising events `interval` ms plus advDelay (0 to
   * 10 ms) apart, each one PDU on channels 37, 38 and 39; a list of PDUs is
   * sent in turn, one an event. The radio is held for the whole run.
   */
  advertise(pdus: ArrayBufferView | readonly ArrayBufferView[], options?: AdvertiseOptions): Promise<AdvertiseResult>;
  /** BLE advertisements heard, hopping over 37, 38 and 39 or on one channel. */
  advertisements(options?: AdvertisementsOptions): AsyncGenerator<HeardAdvertisement, void, undefined>;
  powerDown(): Promise<void>;
  /** CE low and the transport let go; later calls are refused. */
  close(): void;
  /** `close()`, for `using`. */
  [Symbol.dispose](): void;
  [Symbol.asyncDispose](): Promise<void>;
}

/** Why a device would not open: the errno's name (`'EACCES'`) and what to do. */
export interface DeviceError {
  code: string;
  message: string;
}

export interface SpiDeviceInfo {
  /** `'/dev/spidev0.1'`: what `Radio.open` takes as `spi`. */
  path: string;
  bus: number;
  chipSelect: number;
  /** null when this process may open it. */
  error: DeviceError | null;
}

export interface GpioLineInfo {
  /** The line's offset on its chip: `{ chip, line }` of `Radio.open`. */
  offset: number;
  /** The name the kernel reports (`'GPIO25'`), or `''`. */
  name: string;
  /** Who holds the line (`'vantri'`), or `''`. */
  consumer: string;
  used: boolean;
}

export interface GpioChipInfo {
  /** `'/dev/gpiochip0'`. */
  path: string;
  /** `'gpiochip0'`. */
  name: string;
  /** The chip driver's label. */
  label: string;
  /** Every line, in offset order; empty when the chip does not open. */
  lines: GpioLineInfo[];
  /** null when this process may open it. */
  error: DeviceError | null;
}

export interface DeviceList {
  spi: SpiDeviceInfo[];
  gpio: GpioChipInfo[];
}

/**
 * The spidev devices (bus and chip-select order) and the GPIO chips with
 * their lines (numbering order) that this machine has, each opened and closed
 * once to tell whether this process may open it. Empty lists off Linux.
 */
export declare function listDevices(): DeviceList;
