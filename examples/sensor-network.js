'use strict';
// A small sensor network: five sensors report to one receiver, each on a pipe
// of its own, over an air that loses a share of the packets and ACKs. The
// chip's auto-retransmit repairs most losses; what it cannot repair the
// sender sees as `acked: false`, and the receiver never sees twice (a
// retransmit of a packet it has is acknowledged again, not stored again).
const { RadioConfig } = require('vantri');
const { Radio } = require('vantri/radio');
const { VirtualRadio, VirtualAir } = require('vantri/sim');

const HELP = `Usage: node sensor-network.js [--readings N] [--loss RATE]

Five sensors and one receiver on the virtual air; each sensor sends N readings
(default 20) over an air that loses RATE of the packets (default 0.3).`;

const SENSORS = 5;
// Pipe 1 has the full address; pipes 2 to 5 differ from it in the least
// significant byte, which comes first.
const PIPE_ADDRESSES = Array.from({ length: SENSORS }, (_, i) => Buffer.from([0xc1 + i, 0x5e, 0x45, 0x0a, 0x01]));

function receiverConfig() {
  const cfg = new RadioConfig();
  cfg.dynamicPayloads = true;
  cfg.setRxAddress(1, PIPE_ADDRESSES[0]);
  for (let i = 1; i < SENSORS; i += 1) cfg.setRxAddress(1 + i, PIPE_ADDRESSES[i].subarray(0, 1));
  return cfg;
}

function sensorConfig(i) {
  const cfg = new RadioConfig();
  cfg.dynamicPayloads = true;
  cfg.txAddress = PIPE_ADDRESSES[i];
  cfg.setRxAddress(0, PIPE_ADDRESSES[i]);
  // Different retransmit delays, so that two sensors that collide do not
  // collide again on every retry.
  cfg.setAutoRetries(1 + i, 15);
  return cfg;
}

async function main({ readings, loss }) {
  const air = new VirtualAir();
  air.seed(7);
  air.lossRate = loss;
  const hub = Radio.virtual(attach(air));
  const sensors = Array.from({ length: SENSORS }, () => Radio.virtual(attach(air)));
  await hub.begin(receiverConfig());
  for (const [i, s] of sensors.entries()) await s.begin(sensorConfig(i));

  const heard = Array.from({ length: SENSORS }, () => []);
  hub.on('packet', ({ pipe, payload }) => heard[pipe - 1].push(payload.readUInt16LE(2)));
  hub.startListening();

  const lost = Array(SENSORS).fill(0);
  for (let n = 0; n < readings; n += 1) {
    for (const [i, s] of sensors.entries()) {
      const reading = Buffer.alloc(4);
      reading.writeUInt16LE(i, 0);
      reading.writeUInt16LE(n, 2);
      if (!(await s.send(reading)).acked) lost[i] += 1;
    }
    await new Promise(setImmediate); // the hub's listener runs
  }

  console.log(`${SENSORS} sensors, ${readings} readings each, ${loss * 100}% of packets lost on the air\n`);
  console.log('sensor  pipe  acked  not acked  retransmits  heard by the hub');
  for (const [i, s] of sensors.entries()) {
    const { acked, retransmits } = s.stats;
    console.log(`${String(i).padStart(6)}  ${String(i + 1).padStart(4)}  ${String(acked).padStart(5)}  ` +
      `${String(lost[i]).padStart(9)}  ${String(retransmits).padStart(11)}  ${heard[i].length}`);
  }
  const duplicates = heard.reduce((sum, h) => sum + h.length - new Set(h).size, 0);
  console.log(`\nduplicates stored by the hub: ${duplicates}`);
  hub.close();
  for (const s of sensors) s.close();
}

function attach(air) {
  const chip = new VirtualRadio();
  air.attach(chip);
  return chip;
}

if (process.argv.includes('--help') || process.argv.includes('-h')) {
  console.log(HELP);
} else {
  const arg = (name, fallback) => {
    const at = process.argv.indexOf(name);
    return at > 0 ? Number(process.argv[at + 1]) : fallback;
  };
  main({ readings: arg('--readings', 20), loss: arg('--loss', 0.3) }).catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
}
