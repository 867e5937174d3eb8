'use strict';
// The virtual air of `--virtual`: the user's radio on it, and neighbours that
// make traffic to look at. The neighbours are virtual transceivers too, paced
// in real time so that what the command shows moves at a human pace.
const { RadioConfig, BatteryService, TemperatureService } = require('../index');
const { Radio } = require('../radio');
const { VirtualRadio, VirtualAir } = require('../sim');
const { advertisingPdu } = require('../advertising');
const { Command, Register, configurationWrites } = require('../registers');
const { pause } = require('./common');

// Busy channels of the spectrum, with the share of looks that find them
// busy: the three BLE advertising channels, a busy link, a quiet one, and a
// Wi-Fi network's 22 MHz around 2437 MHz (its channel 6).
const SPECTRUM = [
  { channel: 2, duty: 0.35 },
  { channel: 26, duty: 0.35 },
  { channel: 80, duty: 0.35 },
  { channel: 76, duty: 0.85 },
  { channel: 100, duty: 0.15 },
  ...Array.from({ length: 21 }, (_, i) => ({ channel: 27 + i, duty: 0.5 - Math.abs(i - 10) * 0.035 })),
];

// A neighbour that puts a carrier on its channel when it is armed: the chip's
// constant-carrier test (CONT_WAVE and PLL_LOCK, CE high), which the
// received-power detector sees for as long as the look lasts, whatever the
// time the scan takes to set up.
const JAMMER_CONFIG = (channel, id) => {
  const cfg = new RadioConfig();
  cfg.channel = channel;
  cfg.autoAck = 0;
  cfg.txAddress = Buffer.from([0x5a, 0xa5, 0x3c, 0xc3, id & 0xff]);
  return cfg;
};
const CARRIER = Buffer.from([Command.W_REGISTER | Register.RF_SETUP, 0x96]); // CONT_WAVE, PLL_LOCK, 0 dBm
const QUIET = Buffer.from([Command.W_REGISTER | Register.RF_SETUP, 0x06]); // 1 Mbps, 0 dBm

/** The packet link a `sniff --virtual` listens to, unless it is told another. */
const LINK = Object.freeze({ channel: 76, address: 'E7E7E7E7E7' });

// A small deterministic generator, so that one run looks like the next.
function generator(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s ^= s >>> 17;
    s ^= s << 5;
    return (s >>> 0) / 2 ** 32;
  };
}

class VirtualWorld {
  #radios = [];
  #jammers = new Map();
  #random = generator(0x7a17);
  #stop = new AbortController();
  #running = [];

  #ticker;

  constructor() {
    this.air = new VirtualAir();
    this.air.seed(1);
    // The air's time keeps up with the wall clock between the radios' own
    // operations, so that times, hops and intervals read as they would on
    // hardware.
    let last = performance.now();
    this.#ticker = setInterval(() => {
      const now = performance.now();
      const us = Math.floor((now - last) * 1000);
      if (us > 0) this.air.advance(us);
      last += us / 1000;
    }, 10);
    this.#ticker.unref();
  }

  /** A Radio on this air, and its virtual chip. */
  radio() {
    const chip = new VirtualRadio();
    this.air.attach(chip);
    const radio = Radio.virtual(chip);
    this.#radios.push(radio);
    return { chip, radio };
  }

  /** The spectrum's neighbours, idle until a look arms them. */
  fillSpectrum() {
    for (const [i, { channel, duty }] of SPECTRUM.entries()) {
      const chip = new VirtualRadio();
      this.air.attach(chip);
      for (const write of configurationWrites(JAMMER_CONFIG(channel, i), { powerUp: true })) chip.transfer(write);
      this.#jammers.set(channel, { chip, duty });
    }
    this.air.advance(5000); // the power-up
  }

  /**
   * Before a look at `channel`: its neighbour, if it has one, puts its
   * carrier on with the probability of its duty; `quiet` takes it off after.
   * RF_SETUP is written with CE low, as the chip wants.
   */
  arm(channel) {
    const j = this.#jammers.get(channel);
    if (!j || this.#random() >= j.duty) return;
    j.chip.transfer(CARRIER);
    j.chip.setCE(true);
  }

  quiet(channel) {
    const j = this.#jammers.get(channel);
    if (!j) return;
    j.chip.setCE(false);
    j.chip.transfer(QUIET);
  }

  /**
   * A survey of `channels` as `Radio.scan` gives it, one look at a time with
   * the neighbours armed for it.
   */
  async survey(radio, { channels, dwell, passes }) {
    const hits = new Map(channels.map((c) => [c, 0]));
    for (let p = 0; p < passes; p += 1) {
      for (const channel of channels) {
        this.arm(channel);
        const [look] = await radio.scan({ channels: [channel], dwell, passes: 1 });
        this.quiet(channel);
        hits.set(channel, hits.get(channel) + look.hits);
      }
    }
    return channels.map((channel) => ({ channel, hits: hits.get(channel) }));
  }

  /** BLE beacons nearby, each advertising every `interval` ms until `close`. */
  beacons(interval = 300) {
    const battery = new BatteryService();
    const temperature = new TemperatureService();
    let round = 0;
    const kinds = [
      () => {
        battery.data = 90 - (round % 40);
        temperature.data = 21 + (round % 7) / 4;
        return advertisingPdu({ macAddress: 'C0:FF:EE:00:00:01', shortName: 'sensor', services: [battery, temperature] });
      },
      () => advertisingPdu({ macAddress: 'C0:FF:EE:00:00:02', flags: 0x06, completeName: 'vantri-demo', txPower: 0 }),
    ];
    const advertisers = kinds.map(() => this.radio().radio);
    this.#loop(async (signal) => {
      await pause(interval, signal);
      for (const [i, make] of kinds.entries()) {
        if (signal.aborted) return;
        await advertisers[i].advertise(make(), { rounds: 1 });
      }
      round += 1;
    });
  }

  /**
   * A sensor sending a reading to a receiver that acknowledges it, on
   * `channel` and `address` (hex, most significant byte first), every
   * `interval` ms until `close`.
   */
  async link({ channel = LINK.channel, address = LINK.address } = {}, interval = 250) {
    const bytes = Buffer.from(address, 'hex').reverse();
    const config = () => {
      const cfg = new RadioConfig();
      cfg.channel = channel;
      cfg.addressLength = bytes.length;
      cfg.txAddress = bytes;
      cfg.setRxAddress(0, bytes);
      cfg.setRxAddress(1, bytes);
      cfg.dynamicPayloads = true;
      return cfg;
    };
    const sensor = this.radio().radio;
    const receiver = this.radio().radio;
    await sensor.begin(config());
    await receiver.begin(config());
    receiver.startListening();
    receiver.on('packet', () => {}); // taken, so that its FIFO never fills
    let n = 0;
    this.#loop(async (signal) => {
      await pause(interval, signal);
      n += 1;
      if (!signal.aborted) await sensor.send(Buffer.from(`t=${(20 + (n % 9) / 3).toFixed(1)}C n=${n}`));
    });
  }

  // A neighbour that fails stops the air: the command ends with its error.
  #loop(step) {
    const { signal } = this.#stop;
    this.#running.push((async () => {
      while (!signal.aborted) await step(signal);
    })().catch((err) => {
      this.#stop.abort(err);
      throw err;
    }));
  }

  /** Aborts when a neighbour fails, with its error as the reason. */
  get failed() {
    return this.#stop.signal;
  }

  /** Ends the neighbours' loops and closes every radio of this air; rejects with a neighbour's failure. */
  async close() {
    clearInterval(this.#ticker);
    this.#stop.abort();
    const ended = await Promise.allSettled(this.#running);
    for (const radio of this.#radios) radio.close();
    const failure = ended.find((r) => r.status === 'rejected');
    if (failure) throw failure.reason;
  }
}

module.exports = { VirtualWorld, LINK };
