'use strict';
// A BLE beacon on a real 2.4 GHz packet transceiver: the whole loop, given
// the SPI transfer and the chip-enable (CE) pin. Configures the chip with
// bleConfig(), then sends the advertising frame on channels 37, 38 and 39 in
// turn, over and over.
//
// `runBeacon` is that loop at the level of register bytes, for any SPI
// transfer and CE setter (examples/virtual-beacon.js runs it on a virtual
// radio); run as a script, this file sends the same beacon through Radio.open.
const { bleConfig } = require('vantri');
const { advertisingPdu, channels, radioFrame } = require('vantri/advertising');
const { Command, Register, channelWrite, configurationWrites, decodeStatus, payloadWrite } = require('vantri/registers');

const realSleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// STATUS bits RX_DR, TX_DS and MAX_RT are cleared by writing 1s to them.
const CLEAR_STATUS = Buffer.from([Command.W_REGISTER | Register.STATUS, 0x70]);
const FLUSH_TX = Buffer.from([Command.FLUSH_TX]);

/**
 * Runs the beacon loop.
 * @param {object} io
 * @param {(bytes: Buffer) => Buffer | void | Promise<Buffer | void>} io.transfer One SPI transaction (CSN
 *   low, the bytes, CSN high); what the chip clocked back, if known: its first byte is STATUS.
 * @param {(high: boolean) => void | Promise<void>} io.setChipEnable Drives CE.
 * @param {object} options
 * @param {Buffer} options.pdu The advertising PDU (from advertisingPdu).
 * @param {(ms: number) => Promise<void>} [options.sleep] The pacing; a test passes one that takes no time.
 * @param {number} [options.interval=100] Milliseconds between rounds of the three channels.
 * @param {number} [options.rounds=Infinity] Rounds to run.
 * @param {AbortSignal} [options.signal] Stops the loop after the current channel.
 * @returns {Promise<{ frames: number, sent: number }>} Frames handed to the chip, and those it reported sent.
 */
async function runBeacon({ transfer, setChipEnable }, { pdu, sleep = realSleep, interval = 100, rounds = Infinity, signal } = {}) {
  // CE low while the chip is set up: it sends only on a CE pulse.
  await setChipEnable(false);
  for (const write of configurationWrites(bleConfig(), { powerUp: true })) await transfer(write);
  // Power-up to standby takes up to 1.5 ms (longer with a slow crystal).
  await sleep(5);
  await transfer(FLUSH_TX);
  await transfer(CLEAR_STATUS);

  // The frames are whitened per channel, so each channel has its own.
  const hops = channels.map((ch) => ({ select: channelWrite(ch.radioChannel), payload: payloadWrite(radioFrame(pdu, ch.index)) }));
  const stats = { frames: 0, sent: 0 };
  for (let round = 0; round < rounds && !signal?.aborted; round++) {
    for (const hop of hops) {
      if (signal?.aborted) break;
      await transfer(hop.select);
      await transfer(hop.payload);
      // A CE pulse of at least 10 µs sends the payload; 1 ms also covers the
      // PLL settling and the frame's time on air.
      await setChipEnable(true);
      await sleep(1);
      await setChipEnable(false);
      stats.frames++;
      // FLUSH_TX leaves the FIFO empty for the next channel, sent or not; the
      // status it clocks back tells which.
      const reply = await transfer(FLUSH_TX);
      if (reply && reply.length > 0 && decodeStatus(reply[0]).txDataSent) stats.sent++;
      await transfer(CLEAR_STATUS);
    }
    await sleep(interval);
  }
  return stats;
}

module.exports = { runBeacon };

// As a script: the beacon through Radio.open, on the transceiver wired as the
// hardware guide (docs/hardware.md) shows; with no --spi, on the virtual air,
// heard by a second radio.
//   node examples/spi-beacon.js [--spi /dev/spidev0.0] [--ce GPIO25] [--irq GPIO24] [--rounds N]
// A line is a name the kernel reports (GPIO25) or chip:offset (/dev/gpiochip0:25).
async function main() {
  const { parseArgs } = require('node:util');
  const { Radio } = require('vantri/radio');
  const { values } = parseArgs({
    options: {
      spi: { type: 'string' }, ce: { type: 'string' }, irq: { type: 'string' }, rounds: { type: 'string' },
      help: { type: 'boolean', short: 'h' },
    },
  });
  if (values.help) {
    console.log(`Usage: node spi-beacon.js [--spi /dev/spidev0.0] [--ce GPIO25] [--irq GPIO24] [--rounds N]

A BLE beacon through Radio.open on the transceiver wired to this Linux machine
(CE GPIO25 unless --ce says otherwise), until Ctrl-C or N rounds. A line is a
name the kernel reports (GPIO25) or chip:offset (/dev/gpiochip0:25). Without
--spi it advertises on the virtual air, where a second radio hears it.`);
    return;
  }
  const line = (v) => {
    const m = /^(\/dev\/gpiochip\d+):(\d+)$/.exec(v);
    return m ? { chip: m[1], line: Number(m[2]) } : v;
  };
  const rounds = values.rounds === undefined ? Infinity : Number(values.rounds);
  const pdu = advertisingPdu({ macAddress: 'C0:FF:EE:00:00:01', shortName: 'vantri' });

  if (values.spi === undefined) {
    const { VirtualRadio, VirtualAir } = require('vantri/sim');
    const air = new VirtualAir();
    const chips = [new VirtualRadio(), new VirtualRadio()];
    chips.forEach((chip) => air.attach(chip));
    const [beacon, scanner] = chips.map((chip) => Radio.virtual(chip));
    console.log('no --spi given: advertising on the virtual air, where a second radio listens on channel 37');
    const heard = scanner.advertisements({ channel: 37 });
    const first = heard.next();
    await new Promise(setImmediate);
    const sent = await beacon.advertise(pdu, { rounds: Number.isFinite(rounds) ? rounds : 1 });
    const { value: ad } = await first;
    await heard.return();
    console.log(`${sent.rounds} rounds, ${sent.frames} frames; heard: ${ad.shortName} from ${ad.macAddress.toString('hex')}`);
    return;
  }

  const radio = await Radio.open({
    spi: values.spi,
    ce: line(values.ce ?? 'GPIO25'),
    ...(values.irq === undefined ? {} : { irq: line(values.irq) }),
  });
  const controller = new AbortController();
  process.once('SIGINT', () => controller.abort());
  console.log(`advertising on channels 37, 38 and 39 through ${values.spi}; Ctrl-C stops`);
  try {
    const sent = await radio.advertise(pdu, { rounds, signal: controller.signal });
    console.log(`${sent.rounds} rounds, ${sent.frames} frames`);
  } finally {
    radio.close();
  }
}

if (require.main === module) {
  main().catch((err) => {
    console.error(err.code ? `${err.code}: ${err.message}` : err);
    process.exitCode = 1;
  });
}
