'use strict';
// vantri dump: every register of the chip as it holds it now, named and
// decoded, to read or to paste into a bug report.
const { parse } = require('./common');
const { openRadio } = require('./radio');

const command = {
  name: 'dump',
  synopsis: '[--json] (--virtual | --ce LINE ...)',
  summary: "The chip's registers: each one's bytes as read now, named and decoded field by field. The chip is\n" +
    'only read, not configured: right after power-up it shows the reset values.',
  options: {
    json: { type: 'boolean', help: 'the registers as JSON, the bytes in hex' },
  },
};

async function run(argv) {
  const values = parse(command, argv, { options: command.options });
  const { radio, where, close } = await openRadio(values, 'dump');
  try {
    const { registers, text } = await radio.dumpRegisters();
    if (values.json) {
      const plain = registers.map((r) => ({ ...r, bytes: r.bytes.toString('hex') }));
      process.stdout.write(`${JSON.stringify({ where, registers: plain }, null, 2)}\n`);
    } else {
      process.stdout.write(`Registers of the chip on ${where}:\n${text}`);
    }
  } finally {
    await close({ powerDown: false });
  }
  return 0;
}

module.exports = { command, run };
