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

// The receiver and the options are checked before any member is read, so
// that a refused call has read nothing.
function registerImages(cfg, options) {
  if (!ownMembers(cfg)) return native.registerImages(cfg, options);
  const checked = native.checkedOptions(cfg, options);
  return native.settingsRegisterImages(settingsOf(cfg), checked);
}

function configurationWrites(cfg, options) {
  if (!ownMembers(cfg)) return native.configurationWrites(cfg, options);
  const checked = native.checkedOptions(cfg, options);
  return native.settingsConfigurationWrites(settingsOf(cfg), checked);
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
