'use strict';
// vantri/sim at scale: a packet's cost with many radios on other channels,
// attach and detach on a crowded air, and toPcap next to Buffer.concat of the
// same blocks. Filling an air with 100,000 radios, and the memory of a radio
// and of a kept packet, are measured once and given in the note.
const path = require('node:path');

const FILL = 100_000;
const KEPT = 100_000;
const gcNow = () => { if (typeof gc === 'function') gc(); };

module.exports = {
  title: 'vantri/sim at scale',
  note: '',
  cases({ quick }) {
    const sim = require(path.join(__dirname, '..', 'lib', 'sim.js'));
    const { Command, Register, payloadWrite } = require(path.join(__dirname, '..', 'lib', 'registers.js'));
    const { VirtualAir, VirtualRadio, toPcap } = sim;
    const write = (r, reg, value) => r.transfer(Buffer.from([Command.W_REGISTER | reg, value]));
    const FLUSH_RX = Buffer.from([Command.FLUSH_RX]);
    const FIFO = Buffer.from([Command.R_REGISTER | Register.FIFO_STATUS, 0]);

    // A receiver (PRIM_RX) or a sender on `channel`, without ACKs, 4-byte payloads.
    const radio = (air, channel, receiver) => {
      const r = new VirtualRadio();
      air.attach(r);
      write(r, Register.EN_AA, 0);
      write(r, Register.RX_PW_P0, 4);
      write(r, Register.RF_CH, channel);
      write(r, Register.CONFIG, receiver ? 0x0b : 0x0a);
      return r;
    };
    const link = (idle) => {
      const air = new VirtualAir();
      const tx = radio(air, 2, false);
      const rx = radio(air, 2, true);
      const others = Array.from({ length: idle }, (_, i) => radio(air, 10 + (i % 100), true));
      air.advance(1500);
      for (const r of [rx, ...others]) r.setCE(true);
      air.advance(130);
      const payload = payloadWrite(Buffer.from([1, 2, 3, 4]));
      return {
        others,
        wait() {
          air.advance(1000);
          return true;
        },
        send() {
          tx.transfer(payload);
          tx.setCE(true);
          air.advance(10);
          tx.setCE(false);
          air.advance(300);
          const fifo = rx.transfer(FIFO)[1];
          rx.transfer(FLUSH_RX);
          return fifo;
        },
      };
    };
    const crowded = link(1000);
    const pair = link(0);

    // Attach and detach, on a full air and on an empty one.
    gcNow();
    const rssBefore = process.memoryUsage().rss;
    const big = new VirtualAir();
    const fillStart = process.hrtime.bigint();
    const filled = Array.from({ length: FILL }, () => {
      const r = new VirtualRadio();
      big.attach(r);
      return r;
    });
    const fillMs = Number(process.hrtime.bigint() - fillStart) / 1e6;
    gcNow();
    const perRadio = (process.memoryUsage().rss - rssBefore) / FILL;
    const small = new VirtualAir();
    const mover = new VirtualRadio();
    const moveOn = (air) => () => {
      air.attach(mover);
      air.detach(mover);
      return air.radioCount;
    };

    // Memory per kept packet: a radio keeping KEPT packets, against one that
    // sent as many and kept none (the same garbage on the JavaScript heap).
    const sender = (capacity) => {
      const r = new VirtualRadio();
      r.sentCapacity = capacity;
      write(r, Register.EN_AA, 0);
      write(r, Register.CONFIG, 0x0a);
      r.advance(1500);
      return r;
    };
    const keeperPayload = payloadWrite(Buffer.alloc(16, 0x55));
    const sendAll = (r) => {
      for (let i = 0; i < KEPT; i++) {
        r.transfer(keeperPayload);
        r.setCE(true);
        r.advance(10);
        r.setCE(false);
        r.advance(300);
      }
    };
    sendAll(sender(0));
    gcNow();
    const rssKept = process.memoryUsage().rss;
    const keeper = sender(KEPT);
    sendAll(keeper);
    gcNow();
    const perPacket = (process.memoryUsage().rss - rssKept) / KEPT;

    // toPcap next to Buffer.concat of the very blocks it writes: 1,000 and
    // 100,000 packets as a radio's `sent` reports them (raw records), and
    // 1,000 BLE advertisements sent on 2402 MHz (BLE records).
    const everyPacket = keeper.takeSent();
    const packets = everyPacket.slice(0, 1000);
    const blocksOf = (list) => {
      const file = toPcap(list);
      const blocks = [];
      for (let at = 0; at < file.length;) {
        const length = file.readUInt32LE(at + 4);
        blocks.push(Buffer.from(file.subarray(at, at + length)));
        at += length;
      }
      return blocks;
    };
    const blePackets = (() => {
      const { bleConfig } = require(path.join(__dirname, '..', 'lib', 'index.js'));
      const { configurationWrites } = require(path.join(__dirname, '..', 'lib', 'registers.js'));
      const { advertisingPdu, radioFrame } = require(path.join(__dirname, '..', 'lib', 'advertising.js'));
      const r = new VirtualRadio();
      r.sentCapacity = 1000;
      for (const t of configurationWrites(bleConfig(), { powerUp: true })) r.transfer(t);
      r.advance(1500);
      for (let i = 0; i < 1000; i++) {
        const pdu = advertisingPdu({ macAddress: 'C0:FF:EE:00:00:01', flags: 6, shortName: `b${i % 100}` });
        r.transfer(payloadWrite(radioFrame(pdu, 37)));
        r.setCE(true);
        r.advance(10);
        r.setCE(false);
        r.advance(300);
      }
      return r.takeSent();
    })();
    const pcapCase = (name, list) => {
      const blocks = blocksOf(list);
      return { name, goal: 2.0, targets: { ours: () => toPcap(list), 'Buffer.concat of its blocks': () => Buffer.concat(blocks) } };
    };
    void quick;

    module.exports.note = `Filling an air with ${FILL.toLocaleString('en-US')} radios (new VirtualRadio() and attach) ` +
      `took ${fillMs.toFixed(0)} ms (goal < 1,000 ms: ${fillMs < 1000 ? 'met' : '**not met**'}). Memory, from RSS ` +
      `after a collection: about ${perRadio.toFixed(0)} B per attached radio (its JavaScript object included), ` +
      `about ${perPacket.toFixed(0)} B per packet kept in \`sent\` (a 16-byte payload: ${packets[0].bitLength} bits). ` +
      '`sent` keeps ' +
      '1,024 packets unless `sentCapacity` says otherwise. Goals: a packet with 1,000 idle radios on other channels ' +
      '≤ 1.1 × with none, and advance likewise; attach and detach on the full air ≤ 1.1 × on an empty one; toPcap ≤ 2 × Buffer.concat ' +
      '(at least half its throughput).';
    void filled;
    return [
      { name: 'one packet sent and received, 1,000 idle radios on other channels', goal: 1.1,
        targets: { ours: crowded.send, 'with none': pair.send } },
      { name: 'advance(1000) with 1,000 idle radios listening', goal: 1.1,
        targets: { ours: crowded.wait, 'with none': pair.wait } },
      { name: `attach and detach on an air of ${FILL.toLocaleString('en-US')} radios`, goal: 1.1,
        same: () => 0, targets: { ours: moveOn(big), 'an empty air': moveOn(small) } },
      pcapCase('toPcap of 1,000 packets', packets),
      pcapCase('toPcap of 1,000 BLE packets', blePackets),
      pcapCase('toPcap of 100,000 packets', everyPacket),
    ];
  },
};
