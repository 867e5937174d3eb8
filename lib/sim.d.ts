/// <reference types="node" />
// vantri/sim: a virtual transceiver that speaks the chip's SPI bytes, the air
// between virtual transceivers, and a capture file of what they sent.
//
// Time is virtual, in microseconds, and moves only through `advance` and the
// waits of the `Radio`s of vantri/radio on the air (one clock an air). Errors
// are plain `Error` objects with an own `code`, as in the main module:
// `InvalidArg` for a transaction or packet that cannot be used (the message
// says why), and the conversion errors (`NumberExpected`, `ArrayExpected`,
// ...) for a value of the wrong type.

import type { DataRate } from './index.js';

/**
 * One packet on the air, after the preamble: the address (most significant
 * byte first), the 9-bit packet control field in the enhanced format, the
 * payload and the CRC, each field most significant bit first, so that nothing
 * is byte-aligned after the control field.
 */
export interface Packet<Bytes = Buffer> {
  /** Virtual microseconds at which it was sent. */
  time: number;
  /** MHz: 2400 + RF_CH. */
  frequency: number;
  dataRate: DataRate;
  /** The bits, the first in the most significant bit of byte 0, zero padded after the last. */
  bits: Bytes;
  /** How many bits of `bits` are the packet. */
  bitLength: number;
}

/** A packet as `inject` and `toPcap` take it: `bits` may be any view, and `time` left out (0). */
export type PacketInput = Omit<Packet<ArrayBufferView>, 'time'> & { time?: number };

/** A documented rule broken, and when. */
export interface Violation {
  /** Virtual microseconds. */
  time: number;
  /** Which rule: see the list in docs/virtual-chip.md. */
  rule: 'command' | 'ce-pulse' | 'power-up' | 'register-write' | 'ack-payload' | 'retransmit-delay' | 'rx-width' |
    'tx-mode' | 'ce-to-csn' | 'max-rt-clear';
  /** A sentence that names the register, command or timing. */
  message: string;
}

/**
 * The transceiver at register level: the register file with its reset values,
 * and the TX and RX FIFOs, three payloads of up to 32 bytes each. Its
 * `transfer` and `setCE` take the place of an SPI device and the CE pin.
 */
/** Options of `new VirtualRadio(options)`. */
export interface VirtualRadioOptions {
  /**
   * Which chip of the family: `'current'` (the default), or `'older'`, which
   * ignores writes to FEATURE and DYNPD (and R_RX_PL_WID reads 0) until the
   * ACTIVATE command `50 73` is sent; the same command again turns them off
   * (FEATURE and DYNPD back to 0). On the current chip `50` is not a command.
   */
  variant?: 'current' | 'older';
}

export declare class VirtualRadio {
  /** @throws `InvalidArg` for an unknown option or variant. */
  constructor(options?: VirtualRadioOptions);
  /** Which chip of the family this is. */
  readonly variant: 'current' | 'older';
  /**
   * The chip no longer answers: every byte read on MISO is `miso` (0xFF, a
   * floating line, or 0x00, one pulled low), writes and CE reach nothing, the
   * IRQ line is inactive, and what it had on air is cut off. Its power went
   * too: its registers are at their reset values from now on.
   * @throws `InvalidArg` for a `miso` other than 0xFF or 0x00.
   */
  unplug(miso?: 0xff | 0x00): void;
  /** The chip answers again, its registers at their reset values (powered down). CE is as last set. */
  plugIn(): void;
  /** False between `unplug()` and `plugIn()`. */
  readonly plugged: boolean;
  /**
   * A brown-out: the registers go back to their reset values at once (FIFOs
   * empty, flags clear, powered down); CE stays as the host drives it.
   */
  brownOut(): void;
  /**
   * The IRQ line's fault: `null` (healthy, the default), `'dead'` (it never
   * goes active) or `'stuck'` (it reads active for ever, with no edge).
   * @throws `InvalidArg` for anything else.
   */
  irqFault: null | 'dead' | 'stuck';
  /**
   * One SPI transaction: the bytes the chip clocks out, as many as `bytes`;
   * STATUS first, then the register or payload bytes of a read command.
   * A command byte the chip does not have (W_ACK_PAYLOAD for pipes 6 and 7
   * included) clocks out STATUS and zeros, does nothing else, and is recorded
   * in `violations`.
   * @throws `InvalidArg` for an empty transaction; nothing changes then.
   */
  transfer(bytes: ArrayBufferView): Buffer;
  /**
   * The same transaction, the bytes clocked out written into the first
   * `bytes.length` bytes of `into` (which may be `bytes` itself), with no
   * allocation.
   * @returns `into`.
   * @throws `InvalidArg` for an empty transaction or an `into` shorter than
   * `bytes`; nothing changes, and nothing is written, then.
   */
  transfer<T extends ArrayBufferView>(bytes: ArrayBufferView, into: T): T;
  /**
   * Drives CE. Powered up with PRIM_RX clear, CE high sends what the TX FIFO
   * holds; with PRIM_RX set, it listens.
   */
  setCE(level: boolean): void;
  /**
   * Moves virtual time on by whole microseconds (a fraction is dropped); on an
   * air, the whole air moves with it. Everything the chip does happens in it.
   * @throws `InvalidArg` below 0, above 2^53, or when the time would pass 2^53.
   */
  advance(microseconds: number): void;
  /**
   * Moves virtual time on until this radio's IRQ pin is active or
   * `maxMicroseconds` have passed, whichever comes first.
   * @returns the microseconds moved: 0 when the pin is active already.
   * @throws `InvalidArg` below 0 or above 2^53.
   */
  advanceUntilIrq(maxMicroseconds: number): number;
  /** Virtual microseconds. */
  readonly time: number;
  /**
   * The documented rules that the code driving this radio broke, oldest
   * first (the first 1,000 are kept): a new array on each read.
   */
  readonly violations: Violation[];
  /** Forgets what `violations` holds. */
  clearViolations(): void;
  /** The CE level last set. */
  readonly ce: boolean;
  /**
   * The IRQ pin is active: a STATUS flag is set whose CONFIG mask bit is
   * clear (false while unplugged or with the line dead, true with it stuck).
   */
  readonly irq: boolean;
  /**
   * The packets this radio sent, ACKs included, oldest first: the last
   * `sentCapacity` of them. Frozen; the same array on every read until what
   * it holds changes.
   */
  readonly sent: Packet[];
  /** What `sent` holds, and nothing kept afterwards. */
  takeSent(): Packet[];
  /**
   * How many packets `sent` keeps (1,024 unless set); the oldest go first.
   * @throws `InvalidArg` for a number that is not a whole number from 0 to 4294967295.
   */
  sentCapacity: number;
  /** Forgets what `sent` holds. */
  clearSent(): void;
}

/**
 * Radios attached to one air hear each other: a packet reaches every radio
 * that listens on the same frequency and data rate, on an enabled pipe with a
 * matching address, that can read it with its own format and CRC.
 */
export declare class VirtualAir {
  constructor();
  /** Moves `radio` here from any air it was on; whichever is behind in time catches up. */
  attach(radio: VirtualRadio): void;
  /** Takes `radio` off this air; nothing happens for a radio that is not on it. */
  detach(radio: VirtualRadio): void;
  /**
   * Puts a packet from outside on the air now; radios that hear it take it
   * when its last bit arrives. Its `time` is not used. ACKs it causes go out
   * unheard.
   * @throws `InvalidArg` for a missing field, a `bitLength` beyond `bits`, a
   *   time above 2^53, or a frequency outside 2400 to 2527 MHz.
   */
  inject(packet: PacketInput): void;
  /**
   * Moves virtual time on by whole microseconds, for every radio attached.
   * @throws `InvalidArg` below 0, above 2^53, or when the time would pass 2^53.
   */
  advance(microseconds: number): void;
  /**
   * Seeds the generator behind loss, bit errors and noise (0 unless set).
   * @throws `InvalidArg` for a number that is not a whole number from 0 to 4294967295.
   */
  seed(value: number): void;
  /**
   * The share of packets (and ACKs) lost between any two radios, 0 to 1: 0
   * unless set.
   * @throws `InvalidArg` outside 0 to 1.
   */
  lossRate: number;
  /** The loss rate between two radios, both ways, in place of `lossRate`. */
  setLinkLossRate(a: VirtualRadio, b: VirtualRadio, rate: number): void;
  /**
   * The chance that each received bit flips, 0 to 1: 0 unless set.
   * @throws `InvalidArg` outside 0 to 1.
   */
  bitErrorRate: number;
  /** Virtual microseconds. */
  readonly time: number;
  /** Radios attached and not yet collected. */
  readonly radioCount: number;
}

/**
 * A capture file (pcapng, which Wireshark and tshark open as they open pcap)
 * of `packets`, in the order given. A packet with the BLE advertising access
 * address on 2402, 2426 or 2480 MHz is a BLE link-layer record
 * (LINKTYPE_BLUETOOTH_LE_LL): the access address, then the PDU and its CRC,
 * de-whitened, in BLE bit order. Any other packet is a raw record under
 * LINKTYPE_USER0 (147): frequency (2 bytes, little-endian), data rate (1 byte),
 * 0, bit count (4 bytes, little-endian), then the bits.
 * @throws `InvalidArg` for a missing field, a `bitLength` beyond `bits`, a
 *   time above 2^53, a frequency above 65535, or more packets than a capture
 *   holds (107,374,182).
 */
export declare function toPcap(packets: readonly PacketInput[]): Buffer;

export {};
