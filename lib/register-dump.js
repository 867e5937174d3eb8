'use strict';
// The live register dump of a Radio: the bytes the chip clocked out for every
// register, in address order, named and decoded field by field, and a text
// form to paste into a bug report.
const { Buffer } = require('node:buffer');
const load = require('./load');

// [name, address, bytes, fields]; a field is [name, shift, width]: one bit
// reads as a boolean, wider fields as numbers. The register map is the native
// side's, read once, here.
const REGISTERS = load.entry('registers').registerMap.map(({ name, address, bytes, fields }) =>
  [name, address, bytes, fields.map((f) => [f.name, f.shift, f.width])]);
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
