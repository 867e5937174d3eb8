'use strict';
// vantri/registers: a RadioConfig as the transceiver's register bytes, the SPI
// transactions that write them, and the way back from bytes read off a chip.
const load = require('./load');
const main = require('./index');
const { invalidArg } = require('./errors');

const native = load.entry('registers');

const PIPES = [0, 1, 2, 3, 4, 5];

// Read through the public members only, so that a subclass's own getters count.
function settingsOf(cfg) {
  if (!(cfg instanceof main.RadioConfig)) throw invalidArg('expected a RadioConfig');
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

// The order is the one the native side documents: it works around the
// record's couplings (an address opens its pipe; ackPayloads turns dynamic
// payloads on and sets autoAck; dynamicPayloads = false turns ackPayloads off).
function configFromRegisters(images) {
  const s = native.settingsFromRegisters(images);
  const cfg = new main.RadioConfig();
  for (const p of PIPES) cfg.setRxAddress(p, s.rxAddress[p]);
  for (const p of PIPES) if (!s.pipeEnabled[p]) cfg.closeRxPipe(p);
  cfg.txAddress = s.txAddress;
  cfg.dynamicPayloads = s.dynamicPayloads;
  cfg.ackPayloads = s.ackPayloads;
  cfg.autoAck = s.autoAck;
  cfg.channel = s.channel;
  cfg.dataRate = s.dataRate;
  cfg.paLevel = s.paLevel;
  cfg.lnaEnable = s.lnaEnable;
  cfg.crcLength = s.crcLength;
  cfg.addressLength = s.addressLength;
  cfg.setAutoRetries(s.autoRetryDelay, s.autoRetryCount);
  cfg.payloadLength = s.payloadLength;
  cfg.askNoAck = s.askNoAck;
  cfg.rxDr = s.rxDr;
  cfg.txDs = s.txDs;
  cfg.txDf = s.txDf;
  return cfg;
}

module.exports = {
  Register: native.Register,
  Command: native.Command,
  registerImages: (cfg, options) => native.registerImages(settingsOf(cfg), options),
  configurationWrites: (cfg, options) => native.configurationWrites(settingsOf(cfg), options),
  configFromRegisters,
  payloadWrite: native.payloadWrite,
  channelWrite: native.channelWrite,
  fifoState: native.fifoState,
  decodeStatus: native.decodeStatus,
};
