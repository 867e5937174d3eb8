'use strict';
// A pcapng capture written as the packets come: the header first, so that a
// reader on a pipe (wireshark -k -i -) starts at once, then one block per
// packet. The blocks are those of vantri/sim's toPcap.
const fs = require('node:fs');
const { toPcap } = require('../sim');
const { DataRate } = require('../index');
const { channels, radioFrame } = require('../advertising');

const HEADER = toPcap([]);
// The BLE advertising access address 8E89BED6 as the transceiver sends it.
const ACCESS_ON_AIR = Buffer.from([0x6b, 0x7d, 0x91, 0x71]);
// The PDU types whose payload is AdvA and AD structures.
const AD_TYPES = new Set([0, 2, 4, 6]);

/**
 * The PDU an advertisement was read from, built again from what the reader
 * kept: header, AdvA, then the AD structures. Null for the other PDU types,
 * whose fields are not all kept.
 */
function pduOf(ad) {
  if (!AD_TYPES.has(ad.pduType) || ad.macAddress === null) return null;
  const data = Buffer.concat(ad.structures.map(({ type, data: d }) => Buffer.concat([Buffer.from([d.length + 1, type]), d])));
  const header = ad.pduType | (ad.chSel ? 0x20 : 0) | (ad.randomAddress ? 0x40 : 0) | (ad.rxAdd ? 0x80 : 0);
  return Buffer.concat([Buffer.from([header, 6 + data.length]), Buffer.from(ad.macAddress).reverse(), data]);
}

class Capture {
  #fd;
  #out;
  #toStdout;
  #broken = false;
  written = 0;

  /** `target`: a file name, or '-' for standard output. */
  constructor(target) {
    this.#toStdout = target === '-';
    if (this.#toStdout) {
      this.#out = process.stdout;
      this.#out.on('error', (err) => {
        if (err.code !== 'EPIPE') throw err;
        this.#broken = true;
      });
    } else {
      this.#fd = fs.openSync(target, 'w');
    }
    this.#write(HEADER);
  }

  /** True once standard output's reader has gone. */
  get broken() {
    return this.#broken;
  }

  #write(bytes) {
    if (this.#broken) return;
    if (this.#toStdout) this.#out.write(bytes);
    else fs.writeSync(this.#fd, bytes);
  }

  /** One BLE advertisement heard on `channel` (37 to 39) at `time` µs; false when it cannot be written. */
  advertisement(ad, channel, time) {
    const pdu = pduOf(ad);
    const where = channels.find((c) => c.index === channel);
    if (pdu === null || !where) return false;
    const bits = Buffer.concat([ACCESS_ON_AIR, radioFrame(pdu, channel)]);
    this.#write(toPcap([{ time, frequency: where.frequency, dataRate: DataRate.Mbps1, bits, bitLength: bits.length * 8 }])
      .subarray(HEADER.length));
    this.written += 1;
    return true;
  }

  close() {
    if (this.#fd !== undefined) fs.closeSync(this.#fd);
    this.#fd = undefined;
  }
}

module.exports = { Capture, pduOf };
