'use strict';
// The radio a subcommand works with: on the virtual air (with the neighbours
// it asks for) or on the chip the wiring names.
const { Radio } = require('../radio');
const { wiring } = require('./common');
const { VirtualWorld } = require('./virtual');

const describe = (w) => {
  const line = (l) => (typeof l === 'string' ? l : `${l.chip}:${l.line}`);
  return `${w.spi ?? '/dev/spidev0.0'}, CE ${line(w.ce)}${w.irq ? `, IRQ ${line(w.irq)}` : ''}`;
};

/**
 * `{ radio, chip, world, where, close }`: `world` and `chip` only on the
 * virtual air; `close({ powerDown: false })` leaves a chip as it is. `traffic` asks the air for neighbours: `spectrum`, `beacons`,
 * `link` (with its channel and address).
 */
async function openRadio(values, command, traffic = {}) {
  const options = wiring(values, command);
  if (options === null) {
    const world = new VirtualWorld();
    const { radio, chip } = world.radio();
    try {
      if (traffic.spectrum) world.fillSpectrum();
      if (traffic.beacons) world.beacons();
      if (traffic.link) await world.link(traffic.link);
    } catch (err) {
      await world.close();
      throw err;
    }
    return { radio, chip, world, where: 'the virtual air', close: () => world.close() };
  }
  const radio = await Radio.open(options);
  return {
    radio,
    chip: null,
    world: null,
    where: describe(options),
    // The chip powered down, whatever the command left it doing, unless it
    // is to stay as it was found.
    async close({ powerDown = true } = {}) {
      if (powerDown) {
        try {
          await radio.powerDown();
        } catch {}
      }
      radio.close();
    },
  };
}

module.exports = { openRadio, describe };
