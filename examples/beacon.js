'use strict';
// A BLE beacon walk-through: the service data an advertisement carries, and
// the radio profile that puts the transceiver's frames on BLE advertising
// channel 37, next to the defaults of a new configuration.
const {
  BatteryService, TemperatureService, UrlService,
  RadioConfig, bleConfig, PaLevel, DataRate, CrcLength,
} = require('..');

const hex = (buf) => [...buf].map((b) => b.toString(16).padStart(2, '0').toUpperCase()).join(' ');
const nameOf = (enumeration, value) => Object.keys(enumeration).find((k) => enumeration[k] === value);

// 1. Service data: each object holds one complete AD structure (type 0x16).
const battery = new BatteryService();
battery.data = 87; // percent

const temperature = new TemperatureService();
temperature.data = 21.37; // degrees Celsius, stored in hundredths

const url = new UrlService();
url.data = 'https://www.example.com/';
url.paLevel = -20; // TX power at 0 m, dBm

console.log('Service data a beacon would carry');
console.log(`  battery      ${String(battery.data).padEnd(26)} ${hex(battery.buffer)}`);
console.log(`  temperature  ${String(temperature.data).padEnd(26)} ${hex(temperature.buffer)}`);
console.log(`  url          ${url.data.padEnd(26)} ${hex(url.buffer)}`);
const adData = Buffer.concat([battery.buffer, temperature.buffer, url.buffer]);
console.log(`  together: ${adData.length} bytes of advertising data\n`);

// 2. The radio profile next to the defaults.
const ble = bleConfig();
const defaults = new RadioConfig();
const rows = [
  ['channel', (c) => `${c.channel} (${2400 + c.channel} MHz)`],
  ['data rate', (c) => nameOf(DataRate, c.dataRate)],
  ['power', (c) => nameOf(PaLevel, c.paLevel)],
  ['CRC', (c) => nameOf(CrcLength, c.crcLength)],
  ['address width', (c) => `${c.addressLength} bytes`],
  ['auto-ack pipes', (c) => `0x${c.autoAck.toString(16).padStart(2, '0')}`],
  ['retries', (c) => `delay ${c.autoRetryDelay}, count ${c.autoRetryCount}`],
  ['tx address', (c) => hex(c.txAddress)],
  ['pipe 0 address', (c) => hex(c.getRxAddress(0))],
  ['pipe 1 address', (c) => hex(c.getRxAddress(1))],
];
console.log(`${'setting'.padEnd(16)} ${'bleConfig()'.padEnd(22)} new RadioConfig()`);
for (const [label, read] of rows) {
  const a = read(ble);
  const b = read(defaults);
  console.log(`${label.padEnd(16)} ${a.padEnd(22)} ${b}${a === b ? '' : '   <- differs'}`);
}
console.log('\nThe access address bytes 71 91 7D 6B are the BLE advertising access address 8E89BED6,');
console.log('each byte bit-reversed into the order the transceiver sends them.');
