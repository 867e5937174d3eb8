'use strict';
// The devices a radio could be wired to on this machine: what `Radio.open`
// takes as `spi`, and the GPIO chips with their lines, for `ce` and `irq`.
const load = require('./load');

const native = load.entry('radio');

const errorOf = ({ code, message }) => (code === '' ? null : { code, message });

/**
 * The spidev devices in bus and chip-select order, and the GPIO chips in
 * their numbering order, each opened and closed once to tell whether this
 * process may open it (`error` says why not). Empty lists off Linux.
 */
function listDevices() {
  const { spi, gpio } = native.listDevices();
  return {
    spi: spi.map(({ path, bus, chipSelect, access }) => ({ path, bus, chipSelect, error: errorOf(access) })),
    gpio: gpio.map(({ path, name, label, lines, access }) => ({ path, name, label, lines, error: errorOf(access) })),
  };
}

module.exports = { listDevices };
