#!/usr/bin/env node
// vantri/radio on the virtual chip: SPI transactions per acked send and per
// received packet, sendMany's packet rate against the rate the chip's air
// timing allows, and virtual time against real time in a ping-pong.
//   node bench/radio.js [build dir] [--quick] [--json]
// Prints a Markdown section (or, with --json, the figures). Virtual-time
// figures are exact (the model is deterministic); the real-time ratio is the
// median of several runs with its quartiles, taken once the JIT has settled
// (runs before that climb from run to run and are not counted). The two
// ping-pong styles run in turns, so that their ratio is taken in one run.
'use strict';

const path = require('node:path');

const args = process.argv.slice(2);
const dirArg = args.find((a) => !a.startsWith('--'));
if (dirArg) process.env.VANTRI_BUILD_DIR = path.resolve(dirArg);
const quick = args.includes('--quick');

const { Radio } = require('../lib/radio');
const { airLimited } = require('./air_limited');
const { VirtualRadio, VirtualAir } = require('../lib/sim');
const { RadioConfig, DataRate } = require('../lib/index');
const { configurationWrites } = require('../lib/registers');

const LINK = Buffer.from([0xa1, 0xb2, 0xc3, 0xd4, 0xe5]);

function config({ sender, rate = DataRate.Mbps1 }) {
  const c = new RadioConfig();
  c.dataRate = rate;
  c.setAutoRetries(1, 3);
  c.setRxAddress(1, LINK);
  if (sender) {
    c.txAddress = LINK;
    c.setRxAddress(0, LINK);
  }
  return c;
}

async function twoRadios(rate) {
  const air = new VirtualAir();
  const va = new VirtualRadio();
  const vb = new VirtualRadio();
  air.attach(va);
  air.attach(vb);
  const a = Radio.virtual(va);
  const b = Radio.virtual(vb);
  await a.begin(config({ sender: true, rate }));
  await b.begin(config({ sender: false, rate }));
  return { air, va, vb, a, b };
}

function checkClean(...radios) {
  const broken = radios.flatMap((v) => v.violations);
  if (broken.length) throw new Error(`the driver broke the chip's rules: ${broken.map((v) => v.message).join('; ')}`);
}

// --- SPI transactions -------------------------------------------------------------

async function transactions() {
  const { va, vb, a, b } = await twoRadios(DataRate.Mbps2);
  b.startListening();
  const rows = [];
  for (const [name, options] of [['acked send, retransmits not asked', { retransmits: false }],
    ['acked send, with the retransmit count', {}]]) {
    const before = [a.transactions, b.transactions];
    const r = await a.send(Buffer.alloc(32, 1), options);
    if (!r.acked) throw new Error('the bench packet was not acked');
    b.read();
    rows.push({ name, sender: a.transactions - before[0], receiver: b.transactions - before[1] });
  }
  checkClean(va, vb);
  a.close();
  b.close();
  return rows;
}

// --- sendMany against the air's own rate ------------------------------------------


async function stream(count) {
  const payload = Buffer.alloc(32, 0x5a);
  const reference = airLimited(config({ sender: true, rate: DataRate.Mbps2 }), config({ sender: false, rate: DataRate.Mbps2 }),
    count, payload);
  const { va, vb, a, b } = await twoRadios(DataRate.Mbps2);
  b.startListening();
  const start = va.time;
  const r = await a.sendMany(Array.from({ length: count }, () => payload));
  const elapsed = va.time - start;
  if (r.acked !== count) throw new Error(`sendMany acked ${r.acked} of ${count}`);
  checkClean(va, vb);
  a.close();
  b.close();
  return { count, reference, elapsed, ratio: reference / elapsed };
}

// --- Ping-pong: virtual time against real time ---------------------------------------

// Two ways to take turns: each side reading its reply in the same loop, and
// each side answering from its 'packet' event (one trip through the event
// loop per packet).
async function pingPong(count, style) {
  const { va, vb, a, b } = await twoRadios(DataRate.Mbps1);
  // Both send to LINK and take ACKs on pipe 0; both hear LINK on pipe 1.
  await b.configure(config({ sender: true }));
  const ping = Buffer.alloc(32, 1);
  const pong = Buffer.alloc(32, 2);
  const startVirtual = va.time;
  const startReal = process.hrtime.bigint();
  const startCpu = process.cpuUsage();
  if (style === 'read') {
    b.startListening();
    for (let i = 0; i < count; i += 1) {
      await a.send(ping);
      if (b.read() === null) throw new Error('the ping was not heard');
      b.stopListening();
      a.startListening();
      await b.send(pong);
      if (a.read() === null) throw new Error('the pong was not heard');
      a.stopListening();
      b.startListening();
    }
  } else {
    // The ping's sender hears the pong before the pong's ACK is back.
    let replying = null;
    b.on('packet', () => {
      replying = (async () => {
        b.stopListening();
        await b.send(pong);
        b.startListening();
      })();
    });
    b.startListening();
    for (let i = 0; i < count; i += 1) {
      const heard = new Promise((resolve) => a.once('packet', resolve));
      await a.send(ping);
      a.startListening();
      await heard;
      a.stopListening();
    }
    await replying;
  }
  const real = Number(process.hrtime.bigint() - startReal) / 1000;
  const cpuUsed = process.cpuUsage(startCpu);
  const cpu = cpuUsed.user + cpuUsed.system;
  const virtual = va.time - startVirtual;
  checkClean(va, vb);
  a.close();
  b.close();
  return { count, virtual, real, cpu, ratio: virtual / real, cpuRatio: virtual / cpu };
}

// Median and quartiles, by linear interpolation between the sorted values.
function quartiles(values) {
  const v = [...values].sort((p, q) => p - q);
  const at = (f) => {
    const x = f * (v.length - 1);
    const lo = Math.floor(x);
    return v[lo] + (v[Math.min(lo + 1, v.length - 1)] - v[lo]) * (x - lo);
  };
  return { median: at(0.5), q1: at(0.25), q3: at(0.75) };
}

function summary(runs) {
  return { runs, ...quartiles(runs.map((r) => r.ratio)), cpuMedian: quartiles(runs.map((r) => r.cpuRatio)).median };
}

// Warm-up: both styles, until a round of them is no faster than the one
// before by more than 5 % (the JIT has done its work), at least three rounds.
async function warmUp(count) {
  let last = 0;
  for (let round = 0; round < 12; round += 1) {
    const speed = (await pingPong(count, 'read')).ratio + (await pingPong(count, 'events')).ratio;
    if (round >= 2 && speed < last * 1.05) return round + 1;
    last = Math.max(last, speed);
  }
  return 12;
}

async function main() {
  const spi = await transactions();
  const many = await stream(1000);
  const repeat = quick ? 5 : 11;
  const warmUpRounds = await warmUp(1000);
  const runs = { read: [], events: [] };
  const styleRatio = [];
  for (let i = 0; i < repeat; i += 1) {
    const read = await pingPong(1000, 'read');
    const events = await pingPong(1000, 'events');
    runs.read.push(read);
    runs.events.push(events);
    styleRatio.push(read.ratio / events.ratio);
  }
  const pingPongs = { read: summary(runs.read), events: summary(runs.events), warmUpRounds,
    readOverEvents: quartiles(styleRatio) };
  const result = { spi, many, pingPong: pingPongs };
  if (args.includes('--json')) {
    process.stdout.write(`${JSON.stringify(result)}\n`);
    return;
  }
  const lines = ['## vantri/radio on the virtual chip', '',
    'SPI transactions per packet with the IRQ line (the documented minimum for an acked send is 2: the payload ' +
    'write, and STATUS read and cleared; the retransmit count is one more):', '',
    '| case | SPI transactions, sender | SPI transactions, receiver |', '|---|---:|---:|'];
  for (const r of spi) lines.push(`| ${r.name} | ${r.sender} | ${r.receiver} |`);
  lines.push('', `sendMany of ${many.count} 32-byte payloads, auto-ack, 2 Mbps: ${(many.elapsed / 1000).toFixed(1)} ms ` +
    `of virtual time; the chip fed the instant it can take a packet: ${(many.reference / 1000).toFixed(1)} ms; ` +
    `rate ${(100 * many.ratio).toFixed(1)} % of the air's (goal ≥ 95 %: ${many.ratio >= 0.95 ? 'met' : '**not met**'}; ` +
    'exact: virtual time has no spread).');
  const per = (p) => `${p.median.toFixed(0)} × [${p.q1.toFixed(0)}–${p.q3.toFixed(0)}] (median [quartiles] of ` +
    `${p.runs.length} runs; against the process's own CPU time ${p.cpuMedian.toFixed(0)} ×; ` +
    `${(p.runs[0].virtual / p.runs[0].count).toFixed(0)} µs of virtual time per round trip)`;
  const r = pingPongs.readOverEvents;
  lines.push('', 'Ping-pong of 1000 packets each way at 1 Mbps, virtual time against real (wall-clock) time, ' +
    `which a busy machine stretches, after ${pingPongs.warmUpRounds} rounds of warm-up: each side ` +
    `reading its reply in one loop ${per(pingPongs.read)} (goal ≥ 300 ×: ` +
    `${pingPongs.read.median >= 300 ? 'met' : '**not met**'}); each side answering from its \`packet\` event ` +
    `${per(pingPongs.events)}. The loop over the events, run by run: ${r.median.toFixed(2)} × ` +
    `[${r.q1.toFixed(2)}–${r.q3.toFixed(2)}] (goal ≤ 1.2 ×: ${r.median <= 1.2 ? 'met' : '**not met**'}).`);
  process.stdout.write(`${lines.join('\n')}\n`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
