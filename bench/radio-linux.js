#!/usr/bin/env node
// Radio.open over the test library that serves spidev and the GPIO chip from
// two virtual transceivers in real time (test/preload/sim_devices.cpp):
// sendMany's packet rate against the rate the air allows and the main
// thread's CPU time per packet, the event loop's delay meanwhile next to the
// same loop idle, the calls a send and a received packet make on the device
// descriptors, and every system call of an acked send counted with strace.
// Run with the library preloaded (bench/run.js does):
//   UV_USE_IO_URING=0 LD_PRELOAD=<build>/libvantri_sim_devices.so node bench/radio-linux.js [build dir] [--quick]
// Prints a Markdown section. strace (Debian's package) is needed for the
// system call count; without it that table says so.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { monitorEventLoopDelay } = require('node:perf_hooks');

const args = process.argv.slice(2);
const dirArg = args.find((a) => !a.startsWith('--'));
if (dirArg) process.env.VANTRI_BUILD_DIR = path.resolve(dirArg);
const quick = args.includes('--quick');
const traced = args.includes('--traced-child');

const { Radio } = require('../lib/radio');
const { airLimited } = require('./air_limited');
const { senderConfig, receiverConfig, p32 } = require('../test/fixtures/radio/send-cases');
const { DataRate } = require('../lib/index');

const counts = () => JSON.parse(fs.readFileSync('/dev/vantri-sim-counts', 'utf8'));
const A = ['/dev/spidev0.0', 'GPIO25', 'GPIO24'];
const B = ['/dev/spidev0.1', 'GPIO26', 'GPIO23'];
// Calls the library answers itself (ioctl, read) or passes through (poll).
const deviceCalls = (before, after, devices, kinds = ['ioctl', 'read', 'poll']) => devices.reduce((n, d) => n + kinds
  .reduce((m, k) => m + (after[d]?.[k] ?? 0) - (before[d]?.[k] ?? 0), 0), 0);
const ms = (ns) => (ns / 1e6).toFixed(2);
const fast = (c) => { c.dataRate = DataRate.Mbps2; };
const sleep = (t) => new Promise((resolve) => setTimeout(resolve, t));
const median = (xs) => { const s = [...xs].sort((x, y) => x - y); return s[Math.floor((s.length - 1) / 2)]; };
const spread = (xs, digits = 0) => `${median(xs).toFixed(digits)} (${Math.min(...xs).toFixed(digits)} to ${Math.max(...xs).toFixed(digits)})`;

// CPU time of the calling thread so far, in ns, as the scheduler counts it.
const threadNs = () => Number(fs.readFileSync('/proc/thread-self/schedstat', 'utf8').split(' ')[0]);

// The radios' waiter threads, by the name they give themselves.
function waiterThreads() {
  return fs.readdirSync('/proc/self/task').filter((tid) => {
    try { return fs.readFileSync(`/proc/self/task/${tid}/comm`, 'utf8').trim() === 'vantri-waiter'; } catch { return false; }
  }).map(Number);
}
async function newWaiter(known) {
  for (let i = 0; i < 100; i += 1) {
    const found = waiterThreads().filter((t) => !known.includes(t));
    if (found.length) return found[0];
    await sleep(1);
  }
  throw new Error('the radio\'s waiter thread did not show');
}


// The loop's delay, sampled every millisecond: each sample is the time between
// two ticks, so 1 ms is no delay at all.
async function loopDelay(during) {
  const h = monitorEventLoopDelay({ resolution: 1 });
  h.enable();
  const result = await during();
  h.disable();
  return { result, p50: h.percentile(50), p99: h.percentile(99), max: h.max, samples: h.count };
}

async function openPair() {
  const a = await Radio.open({ spi: A[0], ce: A[1], irq: A[2] });
  const sender = await newWaiter([]);
  const b = await Radio.open({ spi: B[0], ce: B[1], irq: B[2] });
  const receiver = await newWaiter([sender]);
  return { a, b, sender, receiver };
}

const sendOptions = [['{ retransmits: false }', { retransmits: false }], ['default', {}]];

// Under strace: acked sends, each between two marks the trace shows (a look
// for a path that does not exist), with the library's own answers counted
// outside them. Prints what the parent needs to read the trace.
async function tracedChild() {
  const { a, b, sender, receiver } = await openPair();
  await a.begin(senderConfig(fast));
  await b.begin(receiverConfig(fast));
  b.startListening();
  let heard = 0;
  b.on('packet', () => { heard += 1; });
  const answered = {};
  const tries = quick ? 5 : 15;
  for (const [name] of sendOptions) answered[name] = [];
  for (let i = 0; i < tries; i += 1) {
    for (const [name, options] of sendOptions) {
      await sleep(10);
      const got = heard;
      const before = counts();
      fs.existsSync(`/vantri-bench-mark/${name}/${i}/begin`);
      const r = await a.send(p32(1), options);
      fs.existsSync(`/vantri-bench-mark/${name}/${i}/end`);
      const after = counts();
      if (!r.acked) throw new Error('a send was not acked');
      answered[name].push(deviceCalls(before, after, A, ['ioctl']));
      while (heard === got) await new Promise(setImmediate);
    }
  }
  a.close();
  b.close();
  console.log(JSON.stringify({ main: process.pid, sender, receiver, answered }));
}

// Every system call each thread made between the marks of each send, one
// line per call (a call that blocked across another thread's shows as
// "unfinished" and "resumed": counted once).
function readTrace(file, info) {
  const windows = {};
  const open = new Map();
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = /^(\d+)\s+(.*)$/.exec(line);
    if (!m) continue;
    const tid = Number(m[1]);
    const call = m[2];
    const mark = /"\/vantri-bench-mark\/(.+)\/(\d+)\/(begin|end)"/.exec(call);
    if (mark && tid === info.main) {
      const key = `${mark[1]}/${mark[2]}`;
      if (mark[3] === 'begin') open.set(key, { main: 0, sender: 0, receiver: 0, name: mark[1], calls: {} });
      else { windows[key] = open.get(key); open.delete(key); }
      continue;
    }
    if (call.startsWith('<... ') || call.startsWith('+++') || call.startsWith('---')) continue;
    const name = /^([a-z_0-9]+)\(/.exec(call)?.[1] ?? '?';
    for (const w of open.values()) {
      if (tid === info.main) w.main += 1;
      else if (tid === info.sender) w.sender += 1;
      else if (tid === info.receiver) w.receiver += 1;
      if (tid === info.main || tid === info.sender) w.calls[name] = (w.calls[name] ?? 0) + 1;
    }
  }
  return Object.values(windows);
}

function syscallsPerSend() {
  const strace = spawnSync('strace', ['-V'], { encoding: 'utf8' });
  if (strace.error) return null;
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vantri-strace-')), 'trace');
  const env = { ...process.env };
  const preload = env.LD_PRELOAD;
  delete env.LD_PRELOAD;
  // clock_nanosleep goes untraced (and, with seccomp-bpf, unstopped): the
  // test library's air thread sleeps 20 µs at a time in it, and stopped at
  // each it would move the chips' edges late. An acked send sleeps in none.
  const r = spawnSync('strace', ['-f', '-qq', '--seccomp-bpf', '-e', 'trace=!clock_nanosleep,nanosleep', '-o', file,
    '-E', `LD_PRELOAD=${preload}`, '--',
    process.execPath, __filename, ...(dirArg ? [dirArg] : []), '--traced-child', ...(quick ? ['--quick'] : [])],
  { env, encoding: 'utf8', timeout: 300_000 });
  if (r.status !== 0) throw new Error(`the traced run failed: ${r.stderr}`);
  const info = JSON.parse(r.stdout.trim().split('\n').pop());
  const windows = readTrace(file, info);
  fs.rmSync(path.dirname(file), { recursive: true, force: true });
  return sendOptions.map(([name]) => {
    const ws = windows.filter((w) => w.name === name);
    const answered = info.answered[name];
    // The library answers SPI and GPIO ioctls itself, where a kernel would
    // take a system call for each: they are added. A line's read reaches the
    // eventfd behind it, so the trace shows it already.
    const sender = ws.map((w, i) => w.main + w.sender + answered[i]);
    // The calls of a send with the median count, by name.
    const at = sender.indexOf(median(sender));
    const calls = { ...ws[at].calls, 'ioctl (answered by the library)': answered[at] };
    return { name, sender, main: ws.map((w, i) => w.main + answered[i]), waiter: ws.map((w) => w.sender),
      receiver: ws.map((w) => w.receiver), calls };
  });
}

// The sender on a thread of its own (a worker's event loop), the receiver on
// the main thread: each thread's CPU time per packet apart.
async function senderThread() {
  const { n, singles } = workerData;
  const a = await Radio.open({ spi: A[0], ce: A[1], irq: A[2] });
  await a.begin(senderConfig(fast));
  const payloads = Array.from({ length: n }, (_, i) => p32(i & 0xff));
  parentPort.on('message', async (m) => {
    if (m === 'close') {
      a.close();
      parentPort.close();
      return;
    }
    const cpu = threadNs();
    const started = process.hrtime.bigint();
    const r = await a.sendMany(payloads);
    const cpuNs = threadNs() - cpu;
    const elapsedNs = Number(process.hrtime.bigint() - started);
    // One send at a time, each awaited.
    const one = threadNs();
    let acked = 0;
    for (let i = 0; i < singles; i += 1) acked += (await a.send(p32(i & 0xff))).acked ? 1 : 0;
    parentPort.postMessage({ acked: r.acked, cpuNs, elapsedNs, singleNs: (threadNs() - one) / singles, singlesAcked: acked });
  });
  parentPort.postMessage('ready');
}

async function split(n, rounds) {
  const b = await Radio.open({ spi: B[0], ce: B[1], irq: B[2] });
  await b.begin(receiverConfig(fast));
  b.startListening();
  b.on('packet', () => {});
  const singles = 200;
  const worker = new Worker(__filename, { workerData: { n, singles }, argv: process.argv.slice(2) });
  const next = () => new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
  await next();
  const runs = [];
  for (let round = 0; round < rounds; round += 1) {
    const cpu = threadNs();
    worker.postMessage('go');
    const r = await next();
    if (r.acked !== n || r.singlesAcked !== singles) throw new Error(`sendMany acked ${r.acked} of ${n}`);
    runs.push({ sender: r.cpuNs / 1e3 / n, receiver: (threadNs() - cpu) / 1e3 / (n + singles), single: r.singleNs / 1e3 });
    await sleep(50);
  }
  worker.postMessage('close');
  await new Promise((resolve) => worker.once('exit', resolve));
  b.close();
  return runs;
}

const n = quick ? 1000 : 4000;
const rounds = quick ? 3 : 5;
// The air's own time for the n payloads: the chip fed the instant it can take a packet.
const reference = airLimited(senderConfig(fast), receiverConfig(fast), n, p32(0x5a));

// sendMany's rounds from `a` to a listening radio: each one's rate, against
// the air's, the calling thread's CPU time and the retransmits.
async function rateRounds(a) {
  const payloads = Array.from({ length: n }, (_, i) => p32(i & 0xff));
  const runs = [];
  for (let round = 0; round < rounds; round += 1) {
    const cpu = threadNs();
    const retransmits = a.stats.retransmits;
    const started = process.hrtime.bigint();
    const r = await a.sendMany(payloads);
    const elapsedUs = Number(process.hrtime.bigint() - started) / 1e3;
    if (r.acked !== n) throw new Error(`sendMany acked ${r.acked} of ${n}`);
    runs.push({ rate: n / (elapsedUs / 1e6), ofAir: (100 * reference) / elapsedUs, cpuUs: (threadNs() - cpu) / 1e3 / n,
      retransmits: a.stats.retransmits - retransmits });
    await sleep(50);
  }
  return runs;
}

// The floor of the main thread's CPU time per packet heard as it comes: a
// native thread's empty post to the event loop at the air's packet rate,
// with nothing else to do (the benchmarks' floor addon).
async function wakeFloor() {
  const floor = require(path.join(process.env.VANTRI_BUILD_DIR ?? path.join(__dirname, '..', 'build-bench'), 'floor.node'));
  const runs = [];
  for (let round = 0; round < rounds; round += 1) {
    const cpu = threadNs();
    await new Promise((resolve) => floor.wakeups(n, Math.round(reference / n), resolve));
    runs.push((threadNs() - cpu) / 1e3 / n);
    await sleep(50);
  }
  return runs;
}

async function main() {
  if (!isMainThread) return senderThread();
  if (traced) return tracedChild();
  const { a, b } = await openPair();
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
  for (const [name, options] of sendOptions) {
    await sleep(20);
    const got = heard;
    before = counts();
    await a.send(p32(1), options);
    while (heard === got) await new Promise(setImmediate);
    after = counts();
    perSend[name] = { send: deviceCalls(before, after, A), receive: deviceCalls(before, after, B) };
  }

  const idle = await loopDelay(() => sleep(quick ? 500 : 2000));
  const busy = await loopDelay(() => rateRounds(a));
  const runs = busy.result;
  a.close();
  b.close();
  const apart = await split(n, rounds);
  const syscalls = syscallsPerSend();
  const wakes = (await loopDelay(wakeFloor)).result;

  const lines = [
    '## Radio.open over the served devices (real time)',
    '',
    `Two radios on \`/dev/spidev0.0\` and \`/dev/spidev0.1\` served by the test library, at 2 Mbps with auto-ack (up to 15 retransmits, 1500 µs apart); ` +
      'node ' + process.version + '. The event loop\'s delay is sampled every 1 ms (`monitorEventLoopDelay`), so a ' +
      'sample of 1 ms is no delay; the idle loop, measured in the same run, is the machine\'s own noise.',
    '',
    `sendMany of ${n} 32-byte payloads, ${rounds} rounds (median, with the range): ` +
      `${spread(runs.map((r) => r.rate))} packets/s, ${spread(runs.map((r) => r.ofAir), 1)} % of the air's rate ` +
      `(${(n / (reference / 1e6)).toFixed(0)} packets/s: the chip fed the instant it can take a packet); ` +
      `main thread's CPU time ${spread(runs.map((r) => r.cpuUs), 1)} µs per packet (its schedstat, the library's chips included); ` +
      `${spread(runs.map((r) => r.retransmits))} retransmits a round (a receiver whose RX FIFO was full, or the library's ` +
      'air thread late).',
    `The floor of that CPU time, one wake-up of the event loop a packet: a native thread's empty post through a ` +
      `thread-safe function every ${Math.round(reference / n)} µs costs the main thread ${spread(wakes, 1)} µs each.`,
    '',
    `The same with the sender on a worker thread of its own and the receiver on the main thread, CPU time per packet: ` +
      `the sender's thread ${spread(apart.map((r) => r.sender), 1)} µs in sendMany and ` +
      `${spread(apart.map((r) => r.single), 1)} µs for each of 200 awaited sends one after the other; ` +
      `the receiver's ${spread(apart.map((r) => r.receiver), 1)} µs.`,
    '',
    '| Event loop | samples | p50 ms | p99 ms | max ms |',
    '|---|---|---|---|---|',
    `| idle | ${idle.samples} | ${ms(idle.p50)} | ${ms(idle.p99)} | ${ms(idle.max)} |`,
    `| during the sendMany rounds | ${busy.samples} | ${ms(busy.p50)} | ${ms(busy.p99)} | ${ms(busy.max)} |`,
    '',
    '| Calls on the device descriptors | sender | receiver |',
    '|---|---|---|',
    ...Object.entries(perSend).map(([k, v]) => `| acked send, ${k} | ${v.send} | ${v.receive} |`),
    `| begin | ${beginMessages} SPI messages, the largest of ${largest} transactions | |`,
    '',
  ];
  if (!syscalls) {
    lines.push('System calls per acked send: not counted, strace is not installed.');
  } else {
    lines.push(
      'System calls per acked send (`strace -f --seccomp-bpf`, every call but the sleeps, between two marks around ' +
        '`await send()`; the SPI and GPIO calls the library answers without the kernel are added, as a kernel takes ' +
        'one for each). Median of ' +
        `${syscalls[0].sender.length} sends, with the range:`,
      '',
      '| acked send | sender in all | its main thread | its waiter thread | the receiver\'s waiter thread meanwhile |',
      '|---|---|---|---|---|',
      ...syscalls.map((s) => `| ${s.name} | ${spread(s.sender)} | ${spread(s.main)} | ${spread(s.waiter)} | ${spread(s.receiver)} |`),
      '',
      ...syscalls.map((s) => `A send of the median, ${s.name}: ${Object.entries(s.calls).map(([k, v]) => `${k} ${v}`).join(', ')}.`),
      '',
      'A futex call among them is the test library\'s own lock, which its air thread holds while it moves the chips: ' +
        'a kernel\'s spidev and GPIO take no such lock of the process.');
  }
  console.log(lines.join('\n'));
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
