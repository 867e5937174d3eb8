'use strict';
// The air's own rate: the chip fed as fast as it can take packets, the FIFO
// filled before CE rises and refilled the instant each packet's IRQ fires,
// with SPI straight to the virtual radio. Nothing a driver does can be
// faster. Virtual microseconds for `count` packets.
const { VirtualRadio, VirtualAir } = require('../lib/sim');
const { Command, Register, configurationWrites } = require('../lib/registers');

function airLimited(senderConfig, receiverConfig, count, payload) {
  const air = new VirtualAir();
  const tx = new VirtualRadio();
  const rx = new VirtualRadio();
  air.attach(tx);
  air.attach(rx);
  for (const w of configurationWrites(senderConfig, { powerUp: true })) tx.transfer(w);
  for (const w of configurationWrites(receiverConfig, { powerUp: true, primaryRx: true })) rx.transfer(w);
  tx.advance(5000);
  rx.setCE(true);
  rx.advance(200);
  const write = Buffer.concat([Buffer.from([Command.W_TX_PAYLOAD]), payload]);
  const clear = Buffer.from([0x20 | Register.STATUS, 0x70]);
  const drain = Buffer.concat([Buffer.from([Command.R_RX_PAYLOAD]), Buffer.alloc(32)]);
  let written = 0;
  let done = 0;
  for (; written < 3; written += 1) tx.transfer(write);
  const start = tx.time;
  tx.setCE(true);
  while (done < count) {
    tx.advanceUntilIrq(100_000);
    const status = tx.transfer(clear)[0];
    if (status & 0x10) throw new Error('the reference lost a packet');
    if (status & 0x20) done += 1;
    if (written < count) {
      tx.transfer(write);
      written += 1;
    }
    while (rx.irq) {
      rx.transfer(drain);
      rx.transfer(clear);
    }
  }
  tx.setCE(false);
  return tx.time - start;
}

module.exports = { airLimited };
