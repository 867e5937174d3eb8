'use strict';
// The live register dump of a Radio: the bytes the chip clocked out for every
// register, in address order, named and decoded field by field, and a text
// form to paste into a bug report.
const { Buffer } = require('node:buffer');

// [name, address, bytes, fields]; a field is [name, shift, width]: one bit
// reads as a boolean, wider fields as numbers.
const bits = (prefix) => Array.from({ length: 6 }, (_, p) => [`${prefix}${p}`, p, 1]);
const REGISTERS = [
  ['CONFIG', 0x00, 1, [['MASK_RX_DR', 6, 1], ['MASK_TX_DS', 5, 1], ['MASK_MAX_RT', 4, 1], ['EN_CRC', 3, 1],
    ['CRCO', 2, 1], ['PWR_UP', 1, 1], ['PRIM_RX', 0, 1]]],
  ['EN_AA', 0x01, 1, bits('ENAA_P')],
  ['EN_RXADDR', 0x02, 1, bits('ERX_P')],
  ['SETUP_AW', 0x03, 1, [['AW', 0, 2]]],
  ['SETUP_RETR', 0x04, 1, [['ARD', 4, 4], ['ARC', 0, 4]]],
  ['RF_CH', 0x05, 1, [['RF_CH', 0, 7]]],
  ['RF_SETUP', 0x06, 1, [['CONT_WAVE', 7, 1], ['RF_DR_LOW', 5, 1], ['PLL_LOCK', 4, 1], ['RF_DR_HIGH', 3, 1],
    ['RF_PWR', 1, 2], ['LNA_HCURR', 0, 1]]],
  ['STATUS', 0x07, 1, [['RX_DR', 6, 1], ['TX_DS', 5, 1], ['MAX_RT', 4, 1], ['RX_P_NO', 1, 3], ['TX_FULL', 0, 1]]],
  ['OBSERVE_TX', 0x08, 1, [['PLOS_CNT', 4, 4], ['ARC_CNT', 0, 4]]],
  ['RPD', 0x09, 1, [['RPD', 0, 1]]],
  ['RX_ADDR_P0', 0x0a, 5, []],
  ['RX_ADDR_P1', 0x0b, 5, []],
  ['RX_ADDR_P2', 0x0c, 1, []],
  ['RX_ADDR_P3', 0x0d, 1, []],
  ['RX_ADDR_P4', 0x0e, 1, []],
  ['RX_ADDR_P5', 0x0f, 1, []],
  ['TX_ADDR', 0x10, 5, []],
  ...Array.from({ length: 6 }, (_, p) => [`RX_PW_P${p}`, 0x11 + p, 1, [['RX_PW', 0, 6]]]),
  ['FIFO_STATUS', 0x17, 1, [['TX_REUSE', 6, 1], ['TX_FULL', 5, 1], ['TX_EMPTY', 4, 1], ['RX_FULL', 1, 1],
    ['RX_EMPTY', 0, 1]]],
  ['DYNPD', 0x1c, 1, bits('DPL_P')],
  ['FEATURE', 0x1d, 1, [['EN_DPL', 2, 1], ['EN_ACK_PAY', 1, 1], ['EN_DYN_ACK', 0, 1]]],
];
const DUMP_BYTES = REGISTERS.reduce((n, [, , width]) => n + width, 0);

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');

// What a bus with no chip on it reads: every bit high, or every bit low.
function busHint(registers) {
  const all = Buffer.concat(registers.map((r) => r.bytes));
  if (all.every((b) => b === 0xff)) return 'every register reads FF: no chip drives MISO (check its supply, MISO and CSN)';
  if (all.every((b) => b === 0x00)) return 'every register reads 00: no chip answers (check its supply, MISO, SCK and CSN)';
  return null;
}

function registerDump(bytes) {
  let at = 0;
  const registers = REGISTERS.map(([name, address, width, fields]) => {
    const own = Buffer.from(bytes.subarray(at, at + width));
    at += width;
    const decoded = {};
    for (const [field, shift, size] of fields) {
      const value = (own[0] >> shift) & ((1 << size) - 1);
      decoded[field] = size === 1 ? value === 1 : value;
    }
    return { address, name, bytes: own, fields: decoded };
  });
  const lines = registers.map((r) => {
    const fields = Object.entries(r.fields).map(([k, v]) => `${k}=${typeof v === 'boolean' ? Number(v) : v}`);
    return `${r.address.toString(16).toUpperCase().padStart(2, '0')} ${r.name.padEnd(11)} ${hex(r.bytes).padEnd(14)} ${fields.join(' ')}`.trimEnd();
  });
  const hint = busHint(registers);
  if (hint) lines.push(hint);
  return { registers, text: `${lines.join('\n')}\n` };
}

module.exports = { registerDump, DUMP_BYTES };
