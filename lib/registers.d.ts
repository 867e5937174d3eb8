/// <reference types="node" />
// vantri/registers: a RadioConfig as the transceiver's register bytes, the SPI
// transactions that write them, and the way back from bytes read off a chip.
//
// Errors are plain `Error` objects with an own `code`, as in the main module:
// `InvalidArg` for an object that is not a RadioConfig, an unknown option, a
// register value that is out of range or that the model cannot hold (the
// message names the register), or a payload of 0 or more than 32 bytes; the
// conversion errors (`NumberExpected`, `ObjectExpected`, ...) for wrong types.

import type { FifoState, RadioConfig } from './index.js';

/** Register addresses by name. Frozen. */
export declare const Register: {
  readonly CONFIG: 0x00;
  readonly EN_AA: 0x01;
  readonly EN_RXADDR: 0x02;
  readonly SETUP_AW: 0x03;
  readonly SETUP_RETR: 0x04;
  readonly RF_CH: 0x05;
  readonly RF_SETUP: 0x06;
  readonly STATUS: 0x07;
  readonly OBSERVE_TX: 0x08;
  readonly RPD: 0x09;
  readonly RX_ADDR_P0: 0x0a;
  readonly RX_ADDR_P1: 0x0b;
  readonly RX_ADDR_P2: 0x0c;
  readonly RX_ADDR_P3: 0x0d;
  readonly RX_ADDR_P4: 0x0e;
  readonly RX_ADDR_P5: 0x0f;
  readonly TX_ADDR: 0x10;
  readonly RX_PW_P0: 0x11;
  readonly RX_PW_P1: 0x12;
  readonly RX_PW_P2: 0x13;
  readonly RX_PW_P3: 0x14;
  readonly RX_PW_P4: 0x15;
  readonly RX_PW_P5: 0x16;
  readonly FIFO_STATUS: 0x17;
  readonly DYNPD: 0x1c;
  readonly FEATURE: 0x1d;
};

/** SPI command bytes by name. `W_REGISTER | address` writes a register. Frozen. */
export declare const Command: {
  readonly R_REGISTER: 0x00;
  readonly W_REGISTER: 0x20;
  readonly R_RX_PL_WID: 0x60;
  readonly R_RX_PAYLOAD: 0x61;
  readonly W_TX_PAYLOAD: 0xa0;
  readonly W_ACK_PAYLOAD: 0xa8;
  readonly W_TX_PAYLOAD_NOACK: 0xb0;
  readonly FLUSH_TX: 0xe1;
  readonly FLUSH_RX: 0xe2;
  readonly REUSE_TX_PL: 0xe3;
  readonly NOP: 0xff;
};

/** The CONFIG bits a configuration does not hold. Unknown members are refused with `InvalidArg`. */
export interface RegisterOptions {
  /** PWR_UP (CONFIG bit 1). Default false. */
  powerUp?: boolean;
  /** PRIM_RX (CONFIG bit 0). Default false. */
  primaryRx?: boolean;
}

/** The registers a configuration puts on the chip. */
export interface RegisterImages<Bytes = Buffer> {
  CONFIG: number;
  EN_AA: number;
  EN_RXADDR: number;
  SETUP_AW: number;
  SETUP_RETR: number;
  RF_CH: number;
  RF_SETUP: number;
  /** `addressLength` bytes, least significant first. */
  RX_ADDR_P0: Bytes;
  /** `addressLength` bytes, least significant first. */
  RX_ADDR_P1: Bytes;
  RX_ADDR_P2: number;
  RX_ADDR_P3: number;
  RX_ADDR_P4: number;
  RX_ADDR_P5: number;
  /** `addressLength` bytes, least significant first. */
  TX_ADDR: Bytes;
  RX_PW_P0: number;
  RX_PW_P1: number;
  RX_PW_P2: number;
  RX_PW_P3: number;
  RX_PW_P4: number;
  RX_PW_P5: number;
  DYNPD: number;
  FEATURE: number;
}

/** STATUS, bit by bit. */
export interface Status {
  /** RX_DR, bit 6. */
  rxDataReady: boolean;
  /** TX_DS, bit 5. */
  txDataSent: boolean;
  /** MAX_RT, bit 4. */
  maxRetries: boolean;
  /** RX_P_NO, bits 3–1: the pipe of the payload at the head of the RX FIFO, or null for 6 (unused) and 7 (RX FIFO empty). */
  rxPipe: number | null;
  /** TX_FULL, bit 0. */
  txFull: boolean;
}

/**
 * The register images of `cfg`, read through its public members (a subclass's
 * own getters count). Pipes 6 and 7, and `autoAck` bits 6–7, are not on the
 * chip and do not appear.
 * @throws `InvalidArg` when `cfg` is not a RadioConfig or `options` has an unknown member.
 */
export declare function registerImages(cfg: RadioConfig, options?: RegisterOptions): RegisterImages;

/**
 * The SPI transactions that put `cfg` on the chip, one Buffer each
 * (`W_REGISTER | address`, then the value): CONFIG with PWR_UP cleared, so
 * that the chip is powered down while it is set up, then every other register
 * in address order, then CONFIG as asked.
 * @throws `InvalidArg` when `cfg` is not a RadioConfig or `options` has an unknown member.
 */
export declare function configurationWrites(cfg: RadioConfig, options?: RegisterOptions): Buffer[];

/**
 * A new RadioConfig (the main module's class) whose register images are
 * `images`, as read from a chip; PWR_UP and PRIM_RX are ignored, and pipes 6
 * and 7 keep their defaults. Address registers are as many bytes as SETUP_AW
 * says.
 * @throws `InvalidArg` naming the register, for a register left out, a value
 *   out of its range, or one the model cannot hold (a DYNPD other than 00 or
 *   3F, or one that disagrees with EN_DPL, say).
 */
export declare function configFromRegisters(images: RegisterImages<ArrayBufferView>): RadioConfig;

/**
 * `W_TX_PAYLOAD` (or `W_TX_PAYLOAD_NOACK` with `noAck`) followed by `frame`.
 * @throws `InvalidArg` for a frame of 0 or more than 32 bytes, or an unknown option.
 */
export declare function payloadWrite(frame: ArrayBufferView, options?: { noAck?: boolean }): Buffer;

/**
 * `W_REGISTER | RF_CH` and `channel`, clamped to 125 as RadioConfig clamps
 * its channel.
 * @throws `GenericFailure` above 255, as the main module's 8-bit arguments do.
 */
export declare function channelWrite(channel: number): Buffer;

/**
 * The state of the TX or RX FIFO in a FIFO_STATUS byte (TX_FULL bit 5,
 * TX_EMPTY bit 4, RX_FULL bit 1, RX_EMPTY bit 0). Both FULL and EMPTY set (a
 * floating bus reads 0xFF) gives Full.
 * @throws `InvalidArg` when `fifo` is neither 'tx' nor 'rx'.
 */
export declare function fifoState(fifoStatus: number, fifo: 'tx' | 'rx'): FifoState;

/** The bits of a STATUS byte. */
export declare function decodeStatus(status: number): Status;

export {};
