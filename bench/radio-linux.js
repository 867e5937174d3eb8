#!/usr/bin/env node
// Radio.open over the test library that serves spidev and the GPIO chip from
// two virtual transceivers in real time (test/preload/sim_devices.cpp): the
// event loop's delay while sendMany streams 10,000 packets, next to the same
// loop idle, and the system calls of a send, a received packet and begin.
// Run with the library preloaded (bench/run.js does):
//   UV_USE_IO_URING=0 LD_PRELOAD=<build>/libvantri_sim_devices.so node bench/radio-linux.js [build dir] [--quick]
// Prints a Markdown section.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');

const args = process.argv.slice(2);
const dirArg = args.find((a) => !a.startsWith('--'));
if (dirArg) process.env.VANTRI_BUILD_DIR = path.resolve(dirArg);
const quick = args.includes('--quick');

const { Radio } = require('../lib/radio');
const { senderConfig, receiverConfig, p32 } = require('../test/fixtures/radio/send-cases');
const { DataRate } = require('../lib/index');

const counts = () => JSON.parse(fs.readFileSync('/dev/vantri-sim-counts', 'utf8'));
const A = ['/dev/spidev0.0', 'GPIO25', 'GPIO24'];
const B = ['/dev/spidev0.1', 'GPIO26', 'GPIO23'];
const calls = (before, after, devices) => devices.reduce((n, d) => n + ['ioctl', 'read', 'poll']
  .reduce((m, k) => m + (after[d]?.[k] ?? 0) - (before[d]?.[k] ?? 0), 0), 0);
const ms = (ns) => (ns / 1e6).toFixed(2);

// The loop's delay, sampled every millisecond: each sample is the time between
// two ticks, so 1 ms is no delay at all.
async function loopDelay(during) {
  const h = monitorEventLoopDelay({ resolution: 1 });
  h.enable();
  const result = await during();
  h.disable();
  return { result, p50: h.percentile(50), p99: h.percentile(99), max: h.max, samples: h.count };
}

async function main() {
  const a = await Radio.open({ spi: A[0], ce: A[1], irq: A[2] });
  const b = await Radio.open({ spi: B[0], ce: B[1], irq: B[2] });
  const fast = (c) => { c.dataRate = DataRate.Mbps2; };
  let before = counts();
  await a.begin(senderConfig(fast));
  let after = counts();
  const beginMessages = after[A[0]].messages - (before[A[0]]?.messages ?? 0);
  const largest = after[A[0]].largest;
  await b.begin(receiverConfig(fast));
  b.startListening();
  let heard = 0;
  b.on('packet', () => { heard += 1; });

  const perSend = {};
  for (const [name, options] of [['{ retransmits: false }', { retransmits: false }], ['default', {}]]) {
    await new Promise((resolve) => setTimeout(resolve, 20));
    const got = heard;
    before = counts();
    await a.send(p32(1), options);
    while (heard === got) await new Promise(setImmediate);
    after = counts();
    perSend[name] = { send: calls(before, after, A), receive: calls(before, after, B) };
  }

  const n = quick ? 2000 : 10000;
  const idle = await loopDelay(() => new Promise((resolve) => setTimeout(resolve, quick ? 500 : 2000)));
  const started = process.hrtime.bigint();
  const busy = await loopDelay(() => a.sendMany(Array.from({ length: n }, (_, i) => p32(i & 0xff))));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  a.close();
  b.close();

  const lines = [
    '## Radio.open over the served devices (real time)',
    '',
    `Two radios on \`/dev/spidev0.0\` and \`/dev/spidev0.1\` served by the test library, at 2 Mbps with auto-ack (up to 15 retransmits, 1500 µs apart); ` +
      'node ' + process.version + '. The event loop\'s delay is sampled every 1 ms (`monitorEventLoopDelay`), so a ' +
      'sample of 1 ms is no delay; the idle loop, measured in the same run, is the machine\'s own noise.',
    '',
    '| Event loop | samples | p50 ms | p99 ms | max ms |',
    '|---|---|---|---|---|',
    `| idle | ${idle.samples} | ${ms(idle.p50)} | ${ms(idle.p99)} | ${ms(idle.max)} |`,
    `| during sendMany of ${n} (${busy.result.acked} acked, ${(n / seconds).toFixed(0)} packets/s) | ${busy.samples} | ` +
      `${ms(busy.p50)} | ${ms(busy.p99)} | ${ms(busy.max)} |`,
    '',
    '| System calls on the device descriptors | sender | receiver |',
    '|---|---|---|',
    ...Object.entries(perSend).map(([k, v]) => `| acked send, ${k} | ${v.send} | ${v.receive} |`),
    `| begin | ${beginMessages} SPI messages, the largest of ${largest} transactions | |`,
  ];
  console.log(lines.join('\n'));
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
