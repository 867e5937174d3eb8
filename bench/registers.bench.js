'use strict';
// vantri/registers next to the plain JavaScript of bench/js_registers.js.
const path = require('node:path');
const js = require('./js_registers.js');

const PIPES = [0, 1, 2, 3, 4, 5, 6, 7];
const READINGS = ['ackPayloads', 'addressLength', 'askNoAck', 'autoAck', 'autoRetryCount', 'autoRetryDelay', 'channel',
  'crcLength', 'dataRate', 'dynamicPayloads', 'lnaEnable', 'paLevel', 'payloadLength', 'rxDr', 'txDf', 'txDs'];
// Everything a RadioConfig reads, for comparing two of them.
const readings = (cfg) => ({
  ...Object.fromEntries(READINGS.map((k) => [k, cfg[k]])),
  tx: cfg.txAddress.toString('hex'),
  rx: PIPES.map((p) => cfg.getRxAddress(p).toString('hex')),
  open: PIPES.map((p) => cfg.isRxPipeEnabled(p)),
});

module.exports = {
  title: 'vantri/registers next to plain JavaScript',
  note: 'Pure JS (`bench/js_registers.js`): what a program would write over the main entry\'s public members, ' +
    'reading a RadioConfig through its getters and building a new one through its setters, with the same checks ' +
    'on register bytes. Goal ≤ 1.0 × pure JS (aim 0.5 ×).',
  cases({ vantri, quick }) {
    void quick;
    const regs = require(path.join(__dirname, '..', 'lib', 'registers.js'));
    const { RadioConfig } = vantri;
    const cfg = vantri.bleConfig();
    cfg.setRxAddress(3, Buffer.from([0x33]));
    const images = regs.registerImages(cfg);
    const options = { powerUp: true };
    return [
      { name: 'registerImages(cfg)', goal: 1.0,
        targets: { ours: () => regs.registerImages(cfg), js: () => js.registerImages(cfg) } },
      { name: 'configurationWrites(cfg, { powerUp: true })', goal: 1.0,
        targets: { ours: () => regs.configurationWrites(cfg, options), js: () => js.configurationWrites(cfg, options) } },
      { name: 'configFromRegisters(images)', goal: 1.0, same: readings,
        targets: { ours: () => regs.configFromRegisters(images), js: () => js.configFromRegisters(RadioConfig, images) } },
    ];
  },
};
