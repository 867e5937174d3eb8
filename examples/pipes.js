'use strict';
// The six pipes of one receiver. Pipe 1 has a full address; pipes 2 to 5 have
// one byte of their own, the least significant, and share the other bytes
// with pipe 1. A sender reaches a pipe by sending to its address: here one
// sender steps its txAddress (and its pipe 0, where the ACK comes back) over
// every pipe, then over a pipe that is closed and an address nobody has.
const { RadioConfig } = require('vantri');
const { Radio } = require('vantri/radio');
const { VirtualRadio, VirtualAir } = require('vantri/sim');

const HELP = `Usage: node pipes.js

One receiver with pipes 1 to 5 open (pipe 0 closed), and one sender that
sends to each pipe's address in turn, on the virtual air.`;

const hex = (b) => [...b].reverse().map((x) => x.toString(16).padStart(2, '0')).join('').toUpperCase();
// Least significant byte first, as the chip takes addresses.
const BASE = Buffer.from([0xa1, 0xb2, 0xc3, 0xd4, 0xe5]);
const addressOf = (lsb) => Buffer.concat([Buffer.from([lsb]), BASE.subarray(1)]);

function receiverConfig() {
  const cfg = new RadioConfig();
  cfg.dynamicPayloads = true;
  cfg.setRxAddress(1, BASE);
  for (let pipe = 2; pipe <= 5; pipe += 1) cfg.setRxAddress(pipe, Buffer.from([0xa0 + pipe]));
  cfg.closeRxPipe(4); // open by setRxAddress, closed again: its packets go unheard
  return cfg;
}

function senderConfig(address) {
  const cfg = new RadioConfig();
  cfg.dynamicPayloads = true;
  cfg.txAddress = address;
  cfg.setRxAddress(0, address);
  cfg.setAutoRetries(1, 3);
  return cfg;
}

async function main() {
  const air = new VirtualAir();
  const chips = [new VirtualRadio(), new VirtualRadio()];
  chips.forEach((chip) => air.attach(chip));
  const [sender, receiver] = chips.map((chip) => Radio.virtual(chip));
  const rx = receiverConfig();
  await receiver.begin(rx);
  await sender.begin(senderConfig(BASE));
  receiver.startListening();
  for (let pipe = 1; pipe <= 5; pipe += 1) {
    console.log(`receiver pipe ${pipe}: ${hex(rx.getRxAddress(pipe))} ${rx.isRxPipeEnabled(pipe) ? 'open' : 'closed'}`);
  }
  console.log();

  const targets = [BASE, addressOf(0xa2), addressOf(0xa3), addressOf(0xa4), addressOf(0xa5), addressOf(0x99)];
  for (const address of targets) {
    await sender.configure(senderConfig(address));
    const { acked, retransmits } = await sender.send(Buffer.from(`to ${hex(address)}`));
    await new Promise(setImmediate);
    const got = receiver.read();
    console.log(`sent to ${hex(address)}: acked ${acked} after ${retransmits} retransmits, ` +
      `${got ? `heard on pipe ${got.pipe}` : 'heard on no pipe'}`);
  }
  sender.close();
  receiver.close();
}

if (process.argv.includes('--help') || process.argv.includes('-h')) {
  console.log(HELP);
} else {
  main().catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
}
