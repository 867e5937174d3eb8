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

// Native code fills a scratch in one crossing; the results are built here,
// with one literal shape and Buffers that are copies. A call made while
// another one uses the scratch (from a getter of its arguments, say) gets a
// scratch of its own, so no call ever reads what another one wrote.
const SCRATCH_SIZE = 256;
const scratch = Buffer.alloc(SCRATCH_SIZE);
let scratchBusy = false;
const { allocUnsafe } = Buffer;
const bytes = (from, at, n) => {
  const b = allocUnsafe(n);
  for (let i = 0; i < n; i++) b[i] = from[at + i];
  return b;
};

function imagesOf(b) {
  const w = b[3] + 2;
  const p2 = 7 + 2 * w;
  const pw = p2 + 4 + w;
  return {
    CONFIG: b[0], EN_AA: b[1], EN_RXADDR: b[2], SETUP_AW: b[3], SETUP_RETR: b[4], RF_CH: b[5], RF_SETUP: b[6],
    RX_ADDR_P0: bytes(b, 7, w), RX_ADDR_P1: bytes(b, 7 + w, w),
    RX_ADDR_P2: b[p2], RX_ADDR_P3: b[p2 + 1], RX_ADDR_P4: b[p2 + 2], RX_ADDR_P5: b[p2 + 3],
    TX_ADDR: bytes(b, p2 + 4, w),
    RX_PW_P0: b[pw], RX_PW_P1: b[pw + 1], RX_PW_P2: b[pw + 2], RX_PW_P3: b[pw + 3], RX_PW_P4: b[pw + 4],
    RX_PW_P5: b[pw + 5], DYNPD: b[pw + 6], FEATURE: b[pw + 7],
  };
}

function writesOf(b, count) {
  const writes = [];
  for (let i = 0, at = 0; i < count; i++) {
    const n = b[at];
    writes.push(bytes(b, at + 1, n));
    at += 1 + n;
  }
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
// those go to native code in the scratch, in address order. Any other value
// takes the object path, whose conversions and refusals name it.
const IMAGES = ['CONFIG', 'EN_AA', 'EN_RXADDR', 'SETUP_AW', 'SETUP_RETR', 'RF_CH', 'RF_SETUP', 'RX_ADDR_P0',
  'RX_ADDR_P1', 'RX_ADDR_P2', 'RX_ADDR_P3', 'RX_ADDR_P4', 'RX_ADDR_P5', 'TX_ADDR', 'RX_PW_P0', 'RX_PW_P1', 'RX_PW_P2',
  'RX_PW_P3', 'RX_PW_P4', 'RX_PW_P5', 'DYNPD', 'FEATURE'];
const ADDRESS_ROOM = 5;
const plainBytes = (v) => {
  const proto = Object.getPrototypeOf(v);
  return proto === Buffer.prototype || proto === Uint8Array.prototype;
};

const own = Object.prototype.hasOwnProperty;

// Own properties only: an inherited register is missing, which the object
// path says.
function fillImages(images, b) {
  let at = 0;
  for (let i = 0; i < IMAGES.length; i++) {
    if (!own.call(images, IMAGES[i])) return false;
    const v = images[IMAGES[i]];
    if (typeof v === 'number') {
      if ((v & 0xff) !== v) return false;
      b[at++] = v;
    } else if (typeof v === 'object' && v !== null && plainBytes(v) && v.length <= ADDRESS_ROOM) {
      b[at] = v.length;
      b.set(v, at + 1);
      at += 1 + ADDRESS_ROOM;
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
