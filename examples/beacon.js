'use strict';
// A BLE beacon walk-through: the service data an advertisement carries, the
// frames that put it on air on each advertising channel, and the radio profile
// that sends them, next to the defaults of a new configuration.
if (process.argv.includes('--help') || process.argv.includes('-h')) {
  console.log(`Usage: node beacon.js

A BLE beacon walk-through: service data, the advertising PDU, the frames for
each advertising channel, the radio profile next to the defaults, and the
beacon sent and heard on the virtual air.`);
  process.exit(0);
}

const {
  BatteryService, TemperatureService, UrlService,
  RadioConfig, bleConfig, PaLevel, DataRate, CrcLength,
} = require('vantri');
const { advertisingPdu, channels, dataLeft, maxDataLength, parseRadioFrame, radioFrame } = require('vantri/advertising');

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

// 2. One advertisement: 21 bytes of AD data fit in a frame.
const all = { flags: 0x06, services: [battery, temperature, url] };
console.log(`\nAll three with flags: ${maxDataLength - dataLeft(all)} bytes of AD data, ${-dataLeft(all)} more than fit`);
const beacon = { macAddress: 'C0:FF:EE:00:00:01', flags: 0x06, services: [battery, temperature] };
console.log(`Flags, battery and temperature: ${dataLeft(beacon)} of ${maxDataLength} bytes left (the URL needs its own advertisement)`);
const pdu = advertisingPdu(beacon);
console.log(`  PDU  ${hex(pdu)}`);
console.log('Frames for the TX FIFO (bleConfig() leaves the CRC to the frame), one per advertising channel:');
for (const { index, radioChannel, frequency } of channels) {
  console.log(`  ${index}, radio channel ${String(radioChannel).padEnd(2)} (${frequency} MHz)  ${hex(radioFrame(pdu, index))}`);
}
const received = parseRadioFrame(radioFrame(pdu, 38), 38);
console.log(`Read back from channel 38: ${hex(received.macAddress)}, flags ${received.flags}, ` +
  `battery ${received.batteryCharge}, temperature ${received.temperature}\n`);

// 3. The radio profile next to the defaults.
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

// 4. On the air: one Radio advertises the beacon, a second one, on the same
// virtual air, scans channel 37 and shows what it heard, decoded.
const { Radio } = require('vantri/radio');
const { VirtualRadio, VirtualAir } = require('vantri/sim');

async function onTheAir() {
  const air = new VirtualAir();
  const chips = [new VirtualRadio(), new VirtualRadio()];
  for (const chip of chips) air.attach(chip);
  const [advertiser, scanner] = chips.map((chip) => Radio.virtual(chip));
  const stop = new AbortController();
  const heard = [];
  const scanning = (async () => {
    for await (const ad of scanner.advertisements({ channel: 37, signal: stop.signal })) {
      heard.push(ad);
      stop.abort();
    }
  })();
  await new Promise(setImmediate); // the scanner listens before the beacon starts
  const sent = await advertiser.advertise(pdu, { rounds: 1 });
  await scanning;
  console.log(`\nA Radio advertised ${sent.frames} frames (channels 37, 38, 39); a second Radio scanning channel 37 heard:`);
  const [ad] = heard;
  console.log(`  ${hex(ad.macAddress)}, flags ${ad.flags}, battery ${ad.batteryCharge} %, temperature ` +
    `${ad.temperature} °C (CRC errors: ${scanner.stats.crcErrors})`);
  advertiser.close();
  scanner.close();
}

onTheAir().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
