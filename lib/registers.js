'use strict';
// vantri/registers: a RadioConfig as the transceiver's register bytes, the SPI
// transactions that write them, and the way back from bytes read off a chip.
const load = require('./load');
const { ownMembers } = require('./config-record');

const native = load.entry('registers');

const PIPES = [0, 1, 2, 3, 4, 5];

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

// Native code fills a scratch in one crossing; the results are built here,
// with one literal shape and Buffers that are copies. A call made while
// another one uses the scratch (from a getter of its arguments, say) gets a
// scratch of its own, so no call ever reads what another one wrote. Where
// each register and each write sits is the native side's to say: read once,
// here.
const { at: AT, room: ROOM, writeStride: WRITE_STRIDE, scratchSize: SCRATCH_SIZE } = native.scratchLayout;
const scratch = Buffer.alloc(SCRATCH_SIZE);
let scratchBusy = false;
const { allocUnsafe } = Buffer;
const bytes = (from, at, n) => {
  const b = allocUnsafe(n);
  for (let i = 0; i < n; i++) b[i] = from[at + i];
  return b;
};
// An address register's slot: its width, then its bytes.
const address = (b, at) => bytes(b, at + 1, b[at]);

const {
  CONFIG, EN_AA, EN_RXADDR, SETUP_AW, SETUP_RETR, RF_CH, RF_SETUP, RX_ADDR_P0, RX_ADDR_P1, RX_ADDR_P2, RX_ADDR_P3,
  RX_ADDR_P4, RX_ADDR_P5, TX_ADDR, RX_PW_P0, RX_PW_P1, RX_PW_P2, RX_PW_P3, RX_PW_P4, RX_PW_P5, DYNPD, FEATURE,
} = AT;

function imagesOf(b) {
  return {
    CONFIG: b[CONFIG], EN_AA: b[EN_AA], EN_RXADDR: b[EN_RXADDR], SETUP_AW: b[SETUP_AW], SETUP_RETR: b[SETUP_RETR],
    RF_CH: b[RF_CH], RF_SETUP: b[RF_SETUP], RX_ADDR_P0: address(b, RX_ADDR_P0), RX_ADDR_P1: address(b, RX_ADDR_P1),
    RX_ADDR_P2: b[RX_ADDR_P2], RX_ADDR_P3: b[RX_ADDR_P3], RX_ADDR_P4: b[RX_ADDR_P4], RX_ADDR_P5: b[RX_ADDR_P5],
    TX_ADDR: address(b, TX_ADDR), RX_PW_P0: b[RX_PW_P0], RX_PW_P1: b[RX_PW_P1], RX_PW_P2: b[RX_PW_P2],
    RX_PW_P3: b[RX_PW_P3], RX_PW_P4: b[RX_PW_P4], RX_PW_P5: b[RX_PW_P5], DYNPD: b[DYNPD], FEATURE: b[FEATURE],
  };
}

function writesOf(b, count) {
  const writes = new Array(count);
  for (let i = 0, at = 0; i < count; i++, at += WRITE_STRIDE) writes[i] = bytes(b, at + 1, b[at]);
  return writes;
}

// The receiver and the options are checked before any member of a subclass
// is read, so that a refused call has read nothing.
function registerImages(cfg, options) {
  if (ownMembers(cfg)) {
    const checked = native.checkedOptions(cfg, options);
    return native.settingsRegisterImages(settingsOf(cfg), checked);
  }
  const b = scratchBusy ? Buffer.alloc(SCRATCH_SIZE) : scratch;
  scratchBusy = true;
  try {
    native.registerImageBytes(cfg, options, b);
    return imagesOf(b);
  } finally {
    if (b === scratch) scratchBusy = false;
  }
}

function configurationWrites(cfg, options) {
  if (ownMembers(cfg)) {
    const checked = native.checkedOptions(cfg, options);
    return native.settingsConfigurationWrites(settingsOf(cfg), checked);
  }
  const b = scratchBusy ? Buffer.alloc(SCRATCH_SIZE) : scratch;
  scratchBusy = true;
  try {
    return writesOf(b, native.configurationWriteBytes(cfg, options, b));
  } finally {
    if (b === scratch) scratchBusy = false;
  }
}

// Register bytes read off a chip usually come as numbers and plain Buffers;
// those go to native code in the scratch, each in its register's slot. Any
// other value takes the object path, whose conversions and refusals name it.
const IMAGES = Object.keys(AT);
const IMAGE_AT = IMAGES.map((name) => AT[name]);
// An address register's room: its width, then its bytes.
const ADDRESS_ROOM = IMAGES.map((name) => ROOM[name] - 1);
const plainBytes = (v) => {
  const proto = Object.getPrototypeOf(v);
  return proto === Buffer.prototype || proto === Uint8Array.prototype;
};

const own = Object.prototype.hasOwnProperty;

// Own properties only: an inherited register is missing, which the object
// path says.
function fillImages(images, b) {
  for (let i = 0; i < IMAGES.length; i++) {
    if (!own.call(images, IMAGES[i])) return false;
    const v = images[IMAGES[i]];
    const at = IMAGE_AT[i];
    if (ADDRESS_ROOM[i] === 0) {
      if (typeof v !== 'number' || (v & 0xff) !== v) return false;
      b[at] = v;
    } else if (typeof v === 'object' && v !== null && plainBytes(v) && v.length <= ADDRESS_ROOM[i]) {
      b[at] = v.length;
      b.set(v, at + 1);
    } else {
      return false;
    }
  }
  return true;
}

function configFromRegisters(images) {
  if (images === null || typeof images !== 'object') return native.configFromRegisters(images);
  const b = scratchBusy ? Buffer.alloc(SCRATCH_SIZE) : scratch;
  scratchBusy = true;
  try {
    return fillImages(images, b) ? native.configFromImageBytes(b) : native.configFromRegisters(images);
  } finally {
    if (b === scratch) scratchBusy = false;
  }
}

module.exports = {
  Register: native.Register,
  Command: native.Command,
  registerImages,
  configurationWrites,
  configFromRegisters,
  payloadWrite: native.payloadWrite,
  channelWrite: native.channelWrite,
  fifoState: native.fifoState,
  decodeStatus: native.decodeStatus,
};
