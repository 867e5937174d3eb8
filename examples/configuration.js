'use strict';
// Configuring pipes and addresses, and how the radio's limits are applied:
// values the radio cannot use are clamped or ignored, values of the wrong
// type are refused with an error and change nothing.
if (process.argv.includes('--help') || process.argv.includes('-h')) {
  console.log(`Usage: node configuration.js

Pipes and addresses of a RadioConfig, the values it clamps or ignores, and
those it refuses with an error (changing nothing).`);
  process.exit(0);
}

const { RadioConfig, PaLevel, DataRate, CrcLength } = require('vantri');

const hex = (buf) => [...buf].map((b) => b.toString(16).padStart(2, '0').toUpperCase()).join(' ');
const cfg = new RadioConfig();

cfg.channel = 110;
cfg.dataRate = DataRate.Kbps250;
cfg.paLevel = PaLevel.Low;
cfg.crcLength = CrcLength.Bit8;
cfg.setAutoRetries(4, 10);

// Pipe 1 carries the full address; pipes 2 to 7 differ from it in their first byte only.
cfg.setRxAddress(1, Buffer.from([0x10, 0x20, 0x30, 0x40, 0x50]));
cfg.setRxAddress(2, Buffer.from([0xAA]));
cfg.txAddress = Buffer.from([0x10, 0x20, 0x30, 0x40, 0x50]);
cfg.setRxAddress(0, cfg.txAddress); // pipe 0 receives the acknowledgements
cfg.closeRxPipe(1);

for (let pipe = 0; pipe <= 2; pipe++) {
  console.log(`pipe ${pipe}: ${hex(cfg.getRxAddress(pipe))} ${cfg.isRxPipeEnabled(pipe) ? 'open' : 'closed'}`);
}
console.log(`tx:     ${hex(cfg.txAddress)}`);

console.log('\nClamping');
cfg.channel = 200;
console.log(`  channel = 200          -> ${cfg.channel}`);
cfg.addressLength = 9;
console.log(`  addressLength = 9      -> ${cfg.addressLength}`);
cfg.setAutoRetries(20, 3);
console.log(`  setAutoRetries(20, 3)  -> delay ${cfg.autoRetryDelay}, count ${cfg.autoRetryCount}`);
cfg.setRxAddress(8, Buffer.from([1]));
console.log(`  setRxAddress(8, ...)   -> ignored, pipe 8 ${cfg.isRxPipeEnabled(8) ? 'open' : 'does not exist'}`);

console.log('\nRefused (the configuration stays as it was)');
for (const [label, change] of [
  ['channel = 300', () => { cfg.channel = 300; }],
  ['channel = "5"', () => { cfg.channel = '5'; }],
  ['paLevel = 4', () => { cfg.paLevel = 4; }],
  ['setRxAddress(1)', () => cfg.setRxAddress(1)],
]) {
  try {
    change();
  } catch (e) {
    console.log(`  ${label.padEnd(22)} ${e.code}: ${e.message}`);
  }
}
console.log(`  channel is still ${cfg.channel}`);
