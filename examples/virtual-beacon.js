'use strict';
// The beacon loop of spi-beacon.js, unchanged, against a virtual transceiver:
// no hardware, and virtual time, so it finishes at once. Writes what the radio
// sent to beacon.pcap, which Wireshark shows as BLE advertisements.
//
//   node examples/virtual-beacon.js [folder or file.pcap]
// Without an argument it writes into a new folder under the system's temp
// folder, so a run never leaves files in the checkout.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { advertisingPdu, channels } = require('vantri/advertising');
const { VirtualRadio, toPcap } = require('vantri/sim');
const { runBeacon } = require('./spi-beacon');

function outputPath(arg) {
  if (!arg) return path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vantri-beacon-')), 'beacon.pcap');
  const resolved = path.resolve(arg);
  return fs.existsSync(resolved) && fs.statSync(resolved).isDirectory() ? path.join(resolved, 'beacon.pcap') : resolved;
}

if (process.argv.includes('--help') || process.argv.includes('-h')) {
  console.log(`Usage: node virtual-beacon.js [folder or file.pcap]

The beacon loop of spi-beacon.js against a virtual transceiver, at the level
of SPI bytes; writes what it sent as a capture Wireshark opens (by default
into a new folder under the system's temp folder).`);
  process.exit(0);
}

async function main() {
  const file = outputPath(process.argv[2]);
  const radio = new VirtualRadio();
  // Where spi-beacon.js takes the SPI device and the CE pin, the virtual
  // radio's own functions; a sleep moves virtual time on instead of waiting.
  const io = { transfer: (bytes) => radio.transfer(bytes), setChipEnable: (high) => radio.setCE(high) };
  const sleep = async (ms) => radio.advance(ms * 1000);

  const pdu = advertisingPdu({ macAddress: 'C0:FF:EE:00:00:01', shortName: 'vantri' });
  const stats = await runBeacon(io, { pdu, rounds: 2, sleep });

  const packets = radio.sent;
  fs.writeFileSync(file, toPcap(packets));
  console.log(`${stats.frames} frames handed to the radio, ${stats.sent} reported sent; on air:`);
  for (const p of packets) {
    const channel = channels.find((c) => c.frequency === p.frequency);
    const bytes = p.bits.subarray(0, Math.ceil(p.bitLength / 8)).toString('hex').toUpperCase().replace(/(..)(?!$)/g, '$1 ');
    console.log(`  ${(p.time / 1000).toFixed(3).padStart(8)} ms  ${p.frequency} MHz (channel ${channel?.index ?? '-'})  ${p.bitLength} bits  ${bytes}`);
  }
  console.log(`\nwrote ${file} (${fs.statSync(file).size} bytes): open it in Wireshark, or`);
  console.log(`  tshark -r ${JSON.stringify(file)} -V`);
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
