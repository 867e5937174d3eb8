'use strict';
// A link with ACK payloads: a sensor sends its reading, and the thermostat
// that receives it answers in the acknowledgement itself, with the setpoint
// it wants: one exchange, no second packet, no turnaround to listen for.
//
// What two radios need to talk (two `new RadioConfig()` do not: pipe 0 is
// closed, the sender sends to E7E7E7E7E7 and pipe 1 listens on C2C2C2C2C2):
// - the same channel, data rate, address width and CRC length;
// - the sender's txAddress equal to the address of an open pipe of the receiver;
// - the sender's pipe 0 on that same address: the ACK comes back to it there;
// - the same payload format: dynamic payloads on both, or one static width.
// ACK payloads also need `ackPayloads` on both sides (it turns on dynamic
// payloads and auto-ack for every pipe).
const { RadioConfig } = require('vantri');
const { Radio } = require('vantri/radio');
const { VirtualRadio, VirtualAir } = require('vantri/sim');

const HELP = `Usage: node ack-payloads.js [--rounds N]

A sensor and a thermostat on the virtual air: each reading the sensor sends is
answered by the thermostat's setpoint, carried in the ACK (default 5 rounds).`;

const LINK = Buffer.from([0x11, 0x22, 0x33, 0x44, 0x55]);

function linkConfig(role) {
  const cfg = new RadioConfig();
  cfg.channel = 90;
  cfg.ackPayloads = true;
  if (role === 'sender') {
    cfg.txAddress = LINK;
    cfg.setRxAddress(0, LINK); // its ACKs arrive here
  } else {
    // Pipe 1 (pipe 0 stays closed: a packet goes to the lowest open pipe
    // whose address matches, and the ACK payload below waits on pipe 1).
    cfg.setRxAddress(1, LINK);
  }
  return cfg;
}

async function main(rounds) {
  const air = new VirtualAir();
  const chips = [new VirtualRadio(), new VirtualRadio()];
  chips.forEach((chip) => air.attach(chip));
  const [sensor, thermostat] = chips.map((chip) => Radio.virtual(chip));
  await sensor.begin(linkConfig('sender'));
  await thermostat.begin(linkConfig('receiver'));

  // The chip sends an ACK payload with the next packet it acknowledges on
  // that pipe, so the answer is always queued before the question comes.
  let setpoint = 20.0;
  const queueSetpoint = () => {
    const answer = Buffer.alloc(2);
    answer.writeInt16LE(Math.round(setpoint * 10));
    thermostat.setAckPayload(1, answer);
  };
  queueSetpoint();
  thermostat.on('packet', ({ pipe, payload }) => {
    console.log(`  thermostat: pipe ${pipe} reading ${(payload.readInt16LE(0) / 10).toFixed(1)} °C`);
    setpoint += 0.5;
    queueSetpoint();
  });
  thermostat.startListening();

  for (let i = 0; i < rounds; i += 1) {
    const reading = Buffer.alloc(2);
    reading.writeInt16LE(185 + i * 3);
    const { acked, ackPayload } = await sensor.send(reading);
    await new Promise(setImmediate); // the thermostat's handler runs
    const got = ackPayload ? `setpoint ${(ackPayload.readInt16LE(0) / 10).toFixed(1)} °C in the ACK` : 'no ACK payload';
    console.log(`sensor: sent ${(185 + i * 3) / 10} °C, acked ${acked}, ${got}`);
  }
  sensor.close();
  thermostat.close();
}

if (process.argv.includes('--help') || process.argv.includes('-h')) {
  console.log(HELP);
} else {
  const at = process.argv.indexOf('--rounds');
  main(at > 0 ? Number(process.argv[at + 1]) : 5).catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
}
