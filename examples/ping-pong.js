'use strict';
// Two radios take turns: one sends a ping, the other answers with a pong
// carrying the ping's count, and the first waits for it before the next. By
// default both are virtual transceivers on one virtual air, so this runs
// anywhere, in virtual time.
//   node examples/ping-pong.js [rounds]
const { RadioConfig } = require('vantri');
const { Radio } = require('vantri/radio');
const { VirtualRadio, VirtualAir } = require('vantri/sim');

if (process.argv.includes('--help') || process.argv.includes('-h')) {
  console.log(`Usage: node ping-pong.js [rounds]

Two radios on the virtual air take turns: a ping, and a pong with the ping's
count (default 10 rounds), in virtual time.`);
  process.exit(0);
}

const rounds = Number(process.argv[2] ?? 10);
const LINK = Buffer.from('PING!');

// Both send to LINK and take their ACKs on pipe 0; both listen on pipe 1.
function linkConfig() {
  const cfg = new RadioConfig();
  cfg.txAddress = LINK;
  cfg.setRxAddress(0, LINK);
  cfg.setRxAddress(1, LINK);
  cfg.dynamicPayloads = true;
  return cfg;
}

async function main() {
  const air = new VirtualAir();
  const chips = [new VirtualRadio(), new VirtualRadio()];
  for (const chip of chips) air.attach(chip);
  const [ping, pong] = chips.map((chip) => Radio.virtual(chip));
  await ping.begin(linkConfig());
  await pong.begin(linkConfig());

  // The answering side: every packet heard is sent back with its count + 1.
  // The pinging side hears the reply before the reply's ACK is back, so the
  // last one is awaited before the radios close.
  let replying = null;
  pong.on('packet', ({ payload }) => {
    replying = (async () => {
      pong.stopListening();
      const reply = Buffer.from(payload);
      reply.writeUInt32LE(payload.readUInt32LE(0) + 1, 0);
      await pong.send(reply);
      pong.startListening();
    })();
  });
  pong.startListening();

  const start = chips[0].time;
  for (let i = 0; i < rounds; i += 1) {
    const heard = new Promise((resolve) => ping.once('packet', resolve));
    const out = Buffer.alloc(8);
    out.writeUInt32LE(i * 2, 0);
    const sent = await ping.send(out);
    ping.startListening();
    const { payload } = await heard;
    ping.stopListening();
    console.log(`ping ${String(i * 2).padStart(3)}  acked ${sent.acked}, retransmits ${sent.retransmits}  ` +
      `pong ${String(payload.readUInt32LE(0)).padStart(3)}  at ${chips[0].time} µs`);
  }
  await replying;
  const us = chips[0].time - start;
  console.log(`\n${rounds} round trips in ${us} µs of virtual time (${(us / rounds).toFixed(0)} µs each)`);
  console.log('ping', ping.stats);
  console.log('pong', pong.stats);
  ping.close();
  pong.close();
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
