'use strict';
// vantri/registers' three RadioConfig functions in plain JavaScript, as a
// program would write them over the main entry's public members: the same
// results (checked equal before timing), the same checks on register bytes.

const W_REGISTER = 0x20;
const PIPES = [0, 1, 2, 3, 4, 5];
// Image registers in address order, with their addresses.
const IMAGES = [
  ['CONFIG', 0x00], ['EN_AA', 0x01], ['EN_RXADDR', 0x02], ['SETUP_AW', 0x03], ['SETUP_RETR', 0x04], ['RF_CH', 0x05],
  ['RF_SETUP', 0x06], ['RX_ADDR_P0', 0x0a], ['RX_ADDR_P1', 0x0b], ['RX_ADDR_P2', 0x0c], ['RX_ADDR_P3', 0x0d],
  ['RX_ADDR_P4', 0x0e], ['RX_ADDR_P5', 0x0f], ['TX_ADDR', 0x10], ['RX_PW_P0', 0x11], ['RX_PW_P1', 0x12],
  ['RX_PW_P2', 0x13], ['RX_PW_P3', 0x14], ['RX_PW_P4', 0x15], ['RX_PW_P5', 0x16], ['DYNPD', 0x1c], ['FEATURE', 0x1d],
];
const CRC_BITS = [0x00, 0x08, 0x0c]; // Disabled, Bit8, Bit16
const RATE_BITS = [0x00, 0x08, 0x20]; // Mbps1, Mbps2, Kbps250

function registerImages(cfg, options = {}) {
  const width = Math.min(Math.max(cfg.addressLength, 2), 5);
  let enRx = 0;
  for (const p of PIPES) if (cfg.isRxPipeEnabled(p)) enRx |= 1 << p;
  const pw = Math.min(cfg.payloadLength, 32);
  const dpl = cfg.dynamicPayloads;
  return {
    CONFIG: (cfg.rxDr ? 0 : 0x40) | (cfg.txDs ? 0 : 0x20) | (cfg.txDf ? 0 : 0x10) | CRC_BITS[cfg.crcLength] |
      (options.powerUp ? 0x02 : 0) | (options.primaryRx ? 0x01 : 0),
    EN_AA: cfg.autoAck & 0x3f,
    EN_RXADDR: enRx,
    SETUP_AW: width - 2,
    SETUP_RETR: (cfg.autoRetryDelay << 4) | cfg.autoRetryCount,
    RF_CH: Math.min(cfg.channel, 125),
    RF_SETUP: RATE_BITS[cfg.dataRate] | (cfg.paLevel << 1) | (cfg.lnaEnable ? 1 : 0),
    RX_ADDR_P0: cfg.getRxAddress(0).subarray(0, width),
    RX_ADDR_P1: cfg.getRxAddress(1).subarray(0, width),
    RX_ADDR_P2: cfg.getRxAddress(2)[0],
    RX_ADDR_P3: cfg.getRxAddress(3)[0],
    RX_ADDR_P4: cfg.getRxAddress(4)[0],
    RX_ADDR_P5: cfg.getRxAddress(5)[0],
    TX_ADDR: cfg.txAddress.subarray(0, width),
    RX_PW_P0: pw,
    RX_PW_P1: pw,
    RX_PW_P2: pw,
    RX_PW_P3: pw,
    RX_PW_P4: pw,
    RX_PW_P5: pw,
    DYNPD: dpl ? 0x3f : 0,
    FEATURE: (dpl ? 0x04 : 0) | (cfg.ackPayloads ? 0x02 : 0) | (cfg.askNoAck ? 0x01 : 0),
  };
}

const write = (address, value) => {
  if (typeof value === 'number') return Buffer.from([W_REGISTER | address, value]);
  const b = Buffer.allocUnsafe(1 + value.length);
  b[0] = W_REGISTER | address;
  b.set(value, 1);
  return b;
};

function configurationWrites(cfg, options = {}) {
  const images = registerImages(cfg, options);
  const writes = [write(0x00, images.CONFIG & ~0x02)];
  for (let i = 1; i < IMAGES.length; i++) writes.push(write(IMAGES[i][1], images[IMAGES[i][0]]));
  writes.push(write(0x00, images.CONFIG));
  return writes;
}

const refuse = (message) => Object.assign(new Error(message), { code: 'InvalidArg' });
const hex2 = (v) => v.toString(16).toUpperCase().padStart(2, '0');

function configFromRegisters(RadioConfig, r) {
  const c = r.CONFIG;
  if (c & 0x80) throw refuse(`CONFIG ${hex2(c)}: reserved bit 7 set`);
  if ((c & 0x0c) === 0x04) throw refuse(`CONFIG ${hex2(c)}: CRCO set without EN_CRC`);
  if (r.EN_AA & 0xc0) throw refuse(`EN_AA ${hex2(r.EN_AA)}: reserved bits 7-6 set`);
  if (r.EN_RXADDR & 0xc0) throw refuse(`EN_RXADDR ${hex2(r.EN_RXADDR)}: reserved bits 7-6 set`);
  if (r.SETUP_AW > 3) throw refuse(`SETUP_AW ${hex2(r.SETUP_AW)}: above 3`);
  if (r.RF_CH > 125) throw refuse(`RF_CH ${hex2(r.RF_CH)}: above 125`);
  if (r.RF_SETUP & 0xd0) throw refuse(`RF_SETUP ${hex2(r.RF_SETUP)}: bits 7, 6 or 4 set`);
  if ((r.RF_SETUP & 0x28) === 0x28) throw refuse(`RF_SETUP ${hex2(r.RF_SETUP)}: RF_DR_LOW and RF_DR_HIGH both set`);
  const width = r.SETUP_AW + 2;
  for (const name of ['RX_ADDR_P0', 'RX_ADDR_P1', 'TX_ADDR']) {
    if (r[name].length !== width) throw refuse(`${name}: ${r[name].length} bytes, but SETUP_AW says ${width}`);
  }
  const pw = r.RX_PW_P0;
  for (const p of PIPES) {
    const v = r[`RX_PW_P${p}`];
    if (v > 32) throw refuse(`RX_PW_P${p} ${hex2(v)}: above 32`);
    if (v !== pw) throw refuse(`RX_PW_P${p} ${hex2(v)}: differs from RX_PW_P0`);
  }
  if (r.DYNPD !== 0 && r.DYNPD !== 0x3f) throw refuse(`DYNPD ${hex2(r.DYNPD)}: neither 00 nor 3F`);
  if (r.FEATURE & 0xf8) throw refuse(`FEATURE ${hex2(r.FEATURE)}: reserved bits 7-3 set`);
  const dpl = (r.FEATURE & 0x04) !== 0;
  const ackPay = (r.FEATURE & 0x02) !== 0;
  if ((r.DYNPD === 0x3f) !== dpl) {
    throw refuse(`DYNPD ${hex2(r.DYNPD)}: disagrees with EN_DPL ${dpl ? 'set' : 'clear'} in FEATURE`);
  }
  if (ackPay && !dpl) throw refuse(`FEATURE ${hex2(r.FEATURE)}: EN_ACK_PAY set without EN_DPL`);

  // Setting an address opens its pipe; ackPayloads turns dynamic payloads on
  // and sets autoAck; so addresses first, then the pipes, then the payload
  // settings in this order.
  const cfg = new RadioConfig();
  cfg.setRxAddress(0, r.RX_ADDR_P0);
  cfg.setRxAddress(1, r.RX_ADDR_P1);
  const lsb = Buffer.allocUnsafe(1);
  for (let p = 2; p < 6; p++) {
    lsb[0] = r[`RX_ADDR_P${p}`];
    cfg.setRxAddress(p, lsb);
  }
  for (const p of PIPES) if (!(r.EN_RXADDR & (1 << p))) cfg.closeRxPipe(p);
  cfg.txAddress = r.TX_ADDR;
  cfg.dynamicPayloads = dpl;
  cfg.ackPayloads = ackPay;
  cfg.autoAck = r.EN_AA;
  cfg.channel = r.RF_CH;
  cfg.dataRate = r.RF_SETUP & 0x20 ? 2 : r.RF_SETUP & 0x08 ? 1 : 0;
  cfg.paLevel = (r.RF_SETUP >> 1) & 3;
  cfg.lnaEnable = (r.RF_SETUP & 1) !== 0;
  cfg.crcLength = c & 0x08 ? (c & 0x04 ? 2 : 1) : 0;
  cfg.addressLength = width;
  cfg.setAutoRetries(r.SETUP_RETR >> 4, r.SETUP_RETR & 0x0f);
  cfg.payloadLength = pw;
  cfg.askNoAck = (r.FEATURE & 0x01) !== 0;
  cfg.rxDr = (c & 0x40) === 0;
  cfg.txDs = (c & 0x20) === 0;
  cfg.txDf = (c & 0x10) === 0;
  return cfg;
}

module.exports = { registerImages, configurationWrites, configFromRegisters };
