'use strict';
// vantri/registers: a RadioConfig as the transceiver's register bytes, the SPI
// transactions that write them, and the way back from bytes read off a chip.
const load = require('./load');
const main = require('./index');

const native = load.entry('registers');

const PIPES = [0, 1, 2, 3, 4, 5];
const proto = main.RadioConfig.prototype;

// A subclass, or an object with members of its own, is read through its
// public members, so that its own getters count; any other object goes to the
// native side as it is, which reads the record itself.
function ownMembers(cfg) {
  return cfg instanceof main.RadioConfig && (Object.getPrototypeOf(cfg) !== proto || Reflect.ownKeys(cfg).length !== 0);
}

function settingsOf(cfg) {
  return {
    channel: cfg.channel,
    dataRate: cfg.dataRate,
    paLevel: cfg.paLevel,
    lnaEnable: cfg.lnaEnable,
    crcLength: cfg.crcLength,
    addressLength: cfg.addressLength,
    autoAck: cfg.autoAck,
    autoRetryDelay: cfg.autoRetryDelay,
    autoRetryCount: cfg.autoRetryCount,
    payloadLength: cfg.payloadLength,
    dynamicPayloads: cfg.dynamicPayloads,
    ackPayloads: cfg.ackPayloads,
    askNoAck: cfg.askNoAck,
    rxDr: cfg.rxDr,
    txDs: cfg.txDs,
    txDf: cfg.txDf,
    pipeEnabled: PIPES.map((p) => cfg.isRxPipeEnabled(p)),
    rxAddress: PIPES.map((p) => cfg.getRxAddress(p)),
    txAddress: cfg.txAddress,
  };
}

// Native code fills this in one crossing; the results are built here, with
// one literal shape and Buffers that are copies. Nothing runs between the
// fill and the reads, so one scratch serves every call of this environment.
const scratch = Buffer.alloc(256);
const bytes = (at, n) => {
  const b = Buffer.allocUnsafe(n);
  for (let i = 0; i < n; i++) b[i] = scratch[at + i];
  return b;
};

// The receiver and the options are checked before any member of a subclass
// is read, so that a refused call has read nothing.
function registerImages(cfg, options) {
  if (ownMembers(cfg)) {
    const checked = native.checkedOptions(cfg, options);
    return native.settingsRegisterImages(settingsOf(cfg), checked);
  }
  native.registerImageBytes(cfg, options, scratch);
  const b = scratch;
  const w = b[3] + 2;
  const p2 = 7 + 2 * w;
  const pw = p2 + 4 + w;
  return {
    CONFIG: b[0], EN_AA: b[1], EN_RXADDR: b[2], SETUP_AW: b[3], SETUP_RETR: b[4], RF_CH: b[5], RF_SETUP: b[6],
    RX_ADDR_P0: bytes(7, w), RX_ADDR_P1: bytes(7 + w, w),
    RX_ADDR_P2: b[p2], RX_ADDR_P3: b[p2 + 1], RX_ADDR_P4: b[p2 + 2], RX_ADDR_P5: b[p2 + 3],
    TX_ADDR: bytes(p2 + 4, w),
    RX_PW_P0: b[pw], RX_PW_P1: b[pw + 1], RX_PW_P2: b[pw + 2], RX_PW_P3: b[pw + 3], RX_PW_P4: b[pw + 4],
    RX_PW_P5: b[pw + 5], DYNPD: b[pw + 6], FEATURE: b[pw + 7],
  };
}

function configurationWrites(cfg, options) {
  if (ownMembers(cfg)) {
    const checked = native.checkedOptions(cfg, options);
    return native.settingsConfigurationWrites(settingsOf(cfg), checked);
  }
  const count = native.configurationWriteBytes(cfg, options, scratch);
  const writes = new Array(count);
  for (let i = 0, at = 0; i < count; i++) {
    const n = scratch[at];
    writes[i] = bytes(at + 1, n);
    at += 1 + n;
  }
  return writes;
}

module.exports = {
  Register: native.Register,
  Command: native.Command,
  registerImages,
  configurationWrites,
  configFromRegisters: native.configFromRegisters,
  payloadWrite: native.payloadWrite,
  channelWrite: native.channelWrite,
  fifoState: native.fifoState,
  decodeStatus: native.decodeStatus,
};
