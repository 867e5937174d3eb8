'use strict';
// A BLE beacon on a real 2.4 GHz packet transceiver: the whole loop, given
// the SPI transfer and the chip-enable (CE) pin. Configures the chip with
// bleConfig(), then sends the advertising frame on channels 37, 38 and 39 in
// turn, over and over.
//
// Run on a Raspberry Pi with the transceiver on SPI bus 0, chip select 0, and
// CE on GPIO 25:
//   npm install spi-device onoff     (neither is a dependency of vantri)
//   node examples/spi-beacon.js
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

if (require.main === module) {
  let SPI, Gpio;
  try {
    SPI = require('spi-device');
    ({ Gpio } = require('onoff'));
  } catch {
    console.error('This example drives a real transceiver: install `spi-device` and `onoff` first\n' +
      '(npm install spi-device onoff), enable SPI (raspi-config), and wire the chip to SPI0 CE0 and GPIO 25.');
    process.exit(1);
  }
  // SPI mode 0, MSB first; the chip takes up to 10 MHz.
  const device = SPI.openSync(0, 0, { mode: SPI.MODE0, maxSpeedHz: 8e6 });
  // On recent kernels the sysfs GPIO numbers are offset (see /sys/kernel/debug/gpio); 25 is the BCM number.
  const ce = new Gpio(Number(process.env.CE_GPIO ?? 25), 'out');
  const transfer = (bytes) => new Promise((resolve, reject) => {
    const message = [{ sendBuffer: bytes, receiveBuffer: Buffer.alloc(bytes.length), byteLength: bytes.length }];
    device.transfer(message, (err, done) => (err ? reject(err) : resolve(done[0].receiveBuffer)));
  });
  const setChipEnable = (high) => ce.writeSync(high ? 1 : 0);

  const pdu = advertisingPdu({ macAddress: 'C0:FF:EE:00:00:01', shortName: 'vantri' });
  const controller = new AbortController();
  process.once('SIGINT', () => controller.abort());
  console.log('advertising on channels 37, 38 and 39; Ctrl-C stops');
  runBeacon({ transfer, setChipEnable }, { pdu, signal: controller.signal })
    .then(({ frames, sent }) => console.log(`\n${frames} frames, ${sent} reported sent`))
    .finally(() => {
      ce.writeSync(0);
      ce.unexport();
      device.closeSync();
    });
}
