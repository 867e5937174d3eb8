'use strict';
// Radio.open over Linux spidev and the GPIO character device, served by the
// test-only preloaded library (test/preload/sim_devices.cpp): two virtual
// transceivers on one air in real time, radio A on /dev/spidev0.0 with CE on
// GPIO25 and IRQ on GPIO24, radio B on /dev/spidev0.1 with CE on GPIO26 and
// IRQ on GPIO23. The shipped binary's system calls run unchanged against it.
//
// The library must be in the process from its start, so this file runs its
// tests again in a child process with LD_PRELOAD (and without io_uring, which
// would do file operations behind the library's back).
//
// With VANTRI_KERNEL=1 (the guest of `npm run test:kernel`) the same tests run
// in this process against Linux's own spidev and GPIO character device, served
// by the test module test/kernel/vantri_chips.c and wired the same way.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { buildDir } = require('./support/addons');

const library = path.join(buildDir, 'libvantri_sim_devices.so');
const devices = require('./fixtures/radio/linux-devices');
const inChild = process.env.VANTRI_SIM_DEVICES_CHILD === '1' || devices.onKernel;

if (!inChild) {
  test('Radio.open over the preloaded spidev and GPIO devices', { skip: process.platform !== 'linux' && 'Linux only' }, () => {
    assert.ok(fs.existsSync(library), `${library} is missing: build with the tests (npm test builds it)`);
    const guest = { VANTRI_SIM_DEVICES_CHILD: '1', UV_USE_IO_URING: '0' };
    const env = { ...process.env, ...guest };
    delete env.NODE_TEST_CONTEXT; // the child reports to its own output, not to this runner
    if (process.env.VANTRI_QEMU) {
      // Under qemu-user the emulator is the host process: the library goes to the guest only.
      env.QEMU_SET_ENV = `LD_PRELOAD=${library}`;
    } else {
      env.LD_PRELOAD = [process.env.LD_PRELOAD, library].filter(Boolean).join(':');
    }
    // A built-in reporter, as the packed copies this file runs from carry no scripts/.
    const r = spawnSync(process.execPath, ['--test-reporter=tap', __filename],
      { env, encoding: 'utf8', timeout: 300_000, maxBuffer: 64 * 1024 * 1024 });
    assert.equal(r.status, 0, `the suite under the preloaded library failed (${r.signal ?? r.status}):\n${r.stdout}${r.stderr}`);
  });
  test('Radio.open elsewhere is refused, naming the platform it runs on', { skip: process.platform === 'linux' && 'Linux runs it' }, async () => {
    const { Radio } = require('../lib/radio');
    await assert.rejects(Radio.open({ spi: '/dev/spidev0.0', ce: 'GPIO25' }), (err) => {
      assert.ok(err instanceof Error);
      assert.match(err.message, /^Radio\.open .* runs on Linux only, not on (Windows|macOS|this platform) \(Radio\.virtual runs everywhere\)$/);
      return true;
    });
  });
  return;
}

const { Worker } = require('node:worker_threads');

// A child process of this one, with the library: under qemu-user the child's
// emulator is a host process, which must not see it.
function childEnv() {
  if (!process.env.VANTRI_QEMU) return process.env;
  const env = { ...process.env, QEMU_SET_ENV: `LD_PRELOAD=${process.env.LD_PRELOAD}` };
  delete env.LD_PRELOAD;
  return env;
}
const { Radio } = require('../lib/radio');
const { senderConfig, receiverConfig, p32, sendCases } = require('./fixtures/radio/send-cases');

// Every wait on the radios is bounded, far beyond what a loaded or emulated
// machine needs, so that a wake-up that never comes fails with its name.
function within(promise, what, ms = 30_000) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing after ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const A = { spi: '/dev/spidev0.0', ce: 'GPIO25', irq: 'GPIO24' };
const B = { spi: '/dev/spidev0.1', ce: { chip: '/dev/gpiochip0', line: 26 }, irq: 'GPIO23' };

const counts = () => devices.counts();
// System calls on one radio's descriptors between two readings.
function callsOn(before, after, devices) {
  let n = 0;
  for (const d of devices) {
    for (const k of ['ioctl', 'read', 'poll']) n += (after[d]?.[k] ?? 0) - (before[d]?.[k] ?? 0);
  }
  return n;
}
const A_DEVICES = ['/dev/spidev0.0', 'GPIO25', 'GPIO24'];
const B_DEVICES = ['/dev/spidev0.1', 'GPIO26', 'GPIO23'];

// The documented rules the driver broke on the served chips since `before`.
const brokenSince = (before) => {
  const now = counts();
  return [0, 1].flatMap((i) => now[`chip${i}`].violations.slice(before[`chip${i}`].violations.length));
};

async function pair(t, { both, sender, receiver, b = B } = {}) {
  const before = counts();
  const a = await Radio.open(A);
  const rb = await Radio.open(b);
  t.after(() => {
    a.close();
    rb.close();
    assert.deepEqual(brokenSince(before), [], 'the driver keeps every documented timing of the chip');
  });
  await within(a.begin(senderConfig((c) => { both?.(c); sender?.(c); })), 'begin A');
  await within(rb.begin(receiverConfig((c) => { both?.(c); receiver?.(c); })), 'begin B');
  return { a, b: rb };
}

test('send between two radios over spidev and GPIO, the driver\'s table', async (t) => {
  for (const row of sendCases) {
    await t.test(row.name, async (t) => {
      const { a, b } = await pair(t, row);
      if (row.ackPayload) b.setAckPayload(1, row.ackPayload);
      b.startListening();
      assert.deepEqual(await within(a.send(row.payload, row.options), 'the send'), row.result);
      const heard = [];
      for (let p = b.read(); p !== null; p = b.read()) heard.push(p);
      assert.deepEqual(heard.map(({ pipe, payload }) => ({ pipe, payload })), row.heard.map((payload) => ({ pipe: 1, payload })));
      assert.ok(heard.every((p) => Number.isInteger(p.time) && p.time > 0), 'taken at a time on the host\'s clock');
      assert.deepEqual([a.stats.sent, a.stats.acked, a.stats.lost], [1, row.result.acked ? 1 : 0, row.result.acked ? 0 : 1]);
    });
  }
});

test('packets reach a listener through the event loop, with an IRQ line and by polling STATUS without one', async (t) => {
  for (const [name, b] of [['IRQ line', B], ['no IRQ line', { spi: B.spi, ce: 'GPIO26' }]]) {
    await t.test(name, async (t) => {
      const { a, b: rb } = await pair(t, { b });
      const heard = [];
      const three = new Promise((resolve) => rb.on('packet', (p) => { heard.push(p.payload[0]); if (heard.length === 3) resolve(); }));
      rb.startListening();
      for (let i = 0; i < 3; i += 1) assert.equal((await within(a.send(p32(i)), `send ${i}`)).acked, true);
      await within(three, `three packets (heard ${heard})`);
      assert.deepEqual(heard, [0, 1, 2]);
      const ac = new AbortController();
      const iterated = (async () => {
        for await (const p of rb.packets({ signal: ac.signal })) {
          ac.abort();
          return p.payload[0];
        }
        return null;
      })();
      await within(a.send(p32(9)), 'send 9');
      assert.equal(await within(iterated, 'the packet iterated'), 9);
    });
  }
});

test('a beacon\'s events are interval plus advDelay apart, and a hopping scanner hears all three channels', async (t) => {
  const { advertisingPdu } = require('../lib/advertising');
  const pdu = advertisingPdu({ macAddress: 'C0:FF:EE:00:00:01', shortName: 'vantri' });
  const a = await Radio.open(A);
  const rb = await Radio.open(B);
  t.after(() => { a.close(); rb.close(); });
  for (const [name, options, events] of [['on channel 37', { channel: 37 }, 40], ['hopping', { window: 25 }, 60]]) {
    await t.test(name, async () => {
      const ac = new AbortController();
      const heard = [];
      const scanning = (async () => {
        for await (const ad of rb.advertisements({ ...options, signal: ac.signal })) heard.push(ad);
      })();
      // The scanner listens before the first event.
      while (!rb.listening) await new Promise((resolve) => setTimeout(resolve, 1));
      assert.deepEqual(await within(a.advertise(pdu, { rounds: events, interval: 20, seed: 5 }), 'the beacon'),
        { rounds: events, frames: 3 * events });
      await new Promise((resolve) => setTimeout(resolve, 20));
      ac.abort();
      await within(scanning, 'the scan\'s end');
      assert.ok(heard.length >= events / 2, `${heard.length} of ${events} events heard`);
      assert.ok(heard.every((ad) => ad.shortName === 'vantri' && ad.problems.length === 0));
      if (options.channel) {
        // A late host blurs each time it takes a packet (on a loaded machine
        // by several ms), and the beacon keeps its schedule whatever its own
        // wake-ups: the mean and the middle of the gaps show the rule.
        const gaps = heard.slice(1).map((ad, i) => ad.time - heard[i].time).filter((g) => g < 40_000).sort((x, y) => x - y);
        const mean = (heard[heard.length - 1].time - heard[0].time) / (heard.length - 1);
        const median = gaps[gaps.length >> 1];
        // An emulated guest (the kernel test's) keeps no real time for its
        // host: there the gaps say how fast the emulator ran, not the rule.
        if (!devices.onKernel) {
          assert.ok(heard.length < events || Math.abs(mean - 25_000) < 2_500, `mean gap ${mean} µs over ${heard.length} events`);
          assert.ok(median >= 19_000 && median <= 31_000, `median gap ${median} µs`);
        }
        assert.ok(new Set(gaps.map((g) => Math.round(g / 1000))).size > 3, 'the gaps are not all equal');
        assert.ok(heard.every((ad) => ad.channel === 37));
      } else {
        assert.deepEqual([...new Set(heard.map((ad) => ad.channel))].sort(), [37, 38, 39]);
      }
    });
  }
});

test('a stream of packets reaches a listener in order', async (t) => {
  const { a, b } = await pair(t);
  b.startListening();
  const heard = [];
  b.on('packet', (p) => heard.push(p.payload.readUInt16BE(0)));
  const payloads = Array.from({ length: 300 }, (_, i) => { const p = p32(0); p.writeUInt16BE(i, 0); return p; });
  const r = await within(a.sendMany(payloads), `300 sends (${heard.length} heard)`);
  // In real time a receiver whose own thread is late (an emulated machine)
  // lets its RX FIFO fill, and the chip stops acking: a loss, which the count
  // must show, never a packet out of order.
  assert.equal(r.sent, 300);
  assert.equal(r.acked + r.lost, 300);
  for (let i = 0; i < 200 && heard.length < r.acked; i += 1) await new Promise((resolve) => setTimeout(resolve, 5));
  assert.ok(heard.length > 0 && heard.every((id, i) => id < 300 && (i === 0 || id > heard[i - 1])), `heard ${heard}`);
});

test('a receiver whose event loop is busy still takes and acks every packet', async (t) => {
  const { a, b } = await pair(t);
  b.startListening();
  const heard = [];
  // The first packet's handler keeps the event loop busy for longer than the
  // sender's retransmits last: the RX FIFO must be emptied from elsewhere.
  b.on('packet', (p) => {
    heard.push(p.payload.readUInt16BE(0));
    if (heard.length === 1) for (const until = Date.now() + 80; Date.now() < until;);
  });
  const payloads = Array.from({ length: 200 }, (_, i) => { const p = p32(0); p.writeUInt16BE(i, 0); return p; });
  const r = await within(a.sendMany(payloads), `200 sends (${heard.length} heard)`);
  assert.deepEqual(r, { sent: 200, acked: 200, lost: 0 });
  for (let i = 0; i < 200 && heard.length < 200; i += 1) await new Promise((resolve) => setTimeout(resolve, 5));
  assert.deepEqual(heard, payloads.map((_, i) => i));
});

test('system calls: an acked send, a received packet and begin', async (t) => {
  const a = await Radio.open(A);
  const b = await Radio.open(B);
  t.after(() => { a.close(); b.close(); });
  let before = counts();
  await a.begin(senderConfig());
  let after = counts();
  // The whole configuration goes in one message: the power-up sequence and
  // the read-back around it take the rest.
  const begin = after['/dev/spidev0.0'].messages - (before['/dev/spidev0.0']?.messages ?? 0);
  assert.ok(after['/dev/spidev0.0'].largest >= 10, `largest message: ${after['/dev/spidev0.0'].largest} transactions`);
  assert.ok(begin <= 4, `begin took ${begin} SPI messages`);
  if (devices.onKernel) return; // system calls are counted by the preloaded library
  await within(b.begin(receiverConfig()), 'begin B');
  b.startListening();
  // A machine too slow for real time adds calls now and then (a listener's
  // periodic look at the chip, a wake-up that comes early): the fewest of a
  // few tries is what a send and a reception cost.
  for (const options of [{}, { retransmits: false }]) {
    let best = { send: Infinity, receive: Infinity };
    for (let attempt = 0; attempt < 5 && (best.send > 6 || best.receive > 3); attempt += 1) {
      const got = new Promise((resolve) => b.once('packet', resolve));
      await new Promise((resolve) => setTimeout(resolve, 20));
      before = counts();
      assert.equal((await within(a.send(p32(1), options), 'the send')).acked, true);
      await within(got, 'the packet');
      after = counts();
      best = { send: Math.min(best.send, callsOn(before, after, A_DEVICES)),
        receive: Math.min(best.receive, callsOn(before, after, B_DEVICES)) };
    }
    assert.ok(best.send <= 6, `an acked send ${JSON.stringify(options)} took ${best.send} system calls`);
    assert.ok(best.receive <= 3, `a received packet took ${best.receive} system calls`);
  }
});

const openFailures = [
  // faults, options, code, message
  ['spi-missing', A, 'ENOENT', '/dev/spidev0.0 not found: enable SPI (raspi-config, Interface Options, SPI; or ' +
    'dtparam=spi=on in config.txt) and check the bus and chip-select numbers'],
  ['spi-denied', A, 'EACCES', 'permission denied opening /dev/spidev0.0: it opens for root and the group spi ' +
    '(sudo usermod -aG spi $USER, then log in again)'],
  ['gpio-denied', A, 'EACCES', 'permission denied opening /dev/gpiochip0: it opens for root and the group gpio ' +
    '(sudo usermod -aG gpio $USER, then log in again)'],
  ['', { ...A, ce: 'GPIO99' }, 'ENOENT', 'GPIO line GPIO99 not found on /dev/gpiochip0 (give a name the kernel ' +
    'reports for a line, or { chip, line })'],
  ['busy', A, 'EBUSY', 'GPIO25 (/dev/gpiochip0 line 25) is already in use by other-app: free it or choose another line'],
  ['', { ...A, ce: 25 }, 'InvalidArg', "ce must be a line name such as 'GPIO25', or { chip: '/dev/gpiochip0', line: 25 }"],
  ['', { spi: A.spi }, 'InvalidArg', "ce is required: a line name such as 'GPIO25', or { chip: '/dev/gpiochip0', line: 25 }"],
  ['', { ...A, speedHz: 0 }, 'InvalidArg', 'speedHz 0 is outside 1 to 10000000'],
  ['', { ...A, speedHz: 20e6 }, 'InvalidArg', 'speedHz 20000000 is outside 1 to 10000000'],
  ['', { ...A, spi: '/dev/spidev0.0\0x' }, 'InvalidArg', 'spi holds a NUL character at 14: a device path cannot'],
  ['', { ...A, spi: '/' }, 'EISDIR', 'cannot open /: Is a directory'],
];

test('Radio.open refuses what a user can fix, with a code and a message that says how', async (t) => {
  for (const [faults, options, code, message] of openFailures) {
    await t.test(`${faults || 'options'}: ${code}`, async () => {
      const undo = await devices.fault(faults);
      try {
        await assert.rejects(Radio.open(options), (err) => {
          assert.ok(err instanceof Error);
          assert.deepEqual({ code: err.code, message: err.message }, { code, message });
          return true;
        });
      } finally {
        await undo();
      }
    });
  }
  const held = await Radio.open(A);
  await assert.rejects(Radio.open(A), { code: 'EBUSY', message: /already in use by vantri/ });
  held.close();
  assert.deepEqual(devices.held(['/dev/spidev0.0', '/dev/gpiochip0']), []);
});

test('a chip that does not answer fails begin and changes nothing', async () => {
  const undo = await devices.fault('silent');
  const radio = await Radio.open(A);
  await assert.rejects(radio.begin(), { code: 'NoTransceiver', message: /^no transceiver answered: [A-Z_0-9]+ wrote [0-9A-F]{2}, read 00$/ });
  await undo();
  assert.equal(radio.config, null);
  radio.close();
});

test('close releases every descriptor, and the lines can be taken again', async () => {
  for (let i = 0; i < 2; i += 1) {
    const radio = await Radio.open(A);
    await radio.begin();
    radio.close();
    await assert.rejects(radio.send(p32(1)), { message: 'the radio is closed' });
  }
  assert.deepEqual(devices.held([...A_DEVICES, '/dev/gpiochip0']), []);
});

test('in a worker thread', async () => {
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const { Radio } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'radio.js'))});
    const { senderConfig, receiverConfig } = require(${JSON.stringify(path.join(__dirname, 'fixtures', 'radio', 'send-cases.js'))});
    (async () => {
      const a = await Radio.open(${JSON.stringify(A)});
      const b = await Radio.open(${JSON.stringify(B)});
      await a.begin(senderConfig()); await b.begin(receiverConfig());
      b.startListening();
      const r = await a.send(Buffer.alloc(32, 7));
      a.close(); b.close();
      parentPort.postMessage(r.acked);
    })();`, { eval: true });
  const [acked] = await within(Promise.all([new Promise((resolve) => worker.once('message', resolve)),
    new Promise((resolve) => worker.once('exit', resolve))]), 'the worker\'s send and its end');
  assert.equal(acked, true);
});

test('examples/spi-beacon.js drives the devices through Radio.open, and says what to fix', async (t) => {
  const script = path.join(__dirname, '..', 'examples', 'spi-beacon.js');
  const rows = [
    // arguments, exit status, last line
    [['--spi', '/dev/spidev0.0', '--ce', 'GPIO25', '--irq', '/dev/gpiochip0:24', '--rounds', '2'], 0, '2 rounds, 6 frames'],
    [['--spi', '/dev/spidev0.1', '--ce', '/dev/gpiochip0:26', '--rounds', '1'], 0, '1 rounds, 3 frames'],
    [['--spi', '/dev/spidev0.0', '--ce', 'GPIO99', '--rounds', '1'], 1, 'ENOENT: GPIO line GPIO99 not found on ' +
      '/dev/gpiochip0 (give a name the kernel reports for a line, or { chip, line })'],
  ];
  for (const [args, status, last] of rows) {
    await t.test(args.join(' '), () => {
      const r = spawnSync(process.execPath, [script, ...args], { env: childEnv(), encoding: 'utf8', timeout: 60_000 });
      assert.equal(r.status, status, `${r.stdout}${r.stderr}`);
      assert.equal(`${r.stdout}${r.stderr}`.trim().split('\n').pop(), last);
    });
  }
});

test('a worker that ends with its radio open and listening lets every descriptor go', async () => {
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const { Radio } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'radio.js'))});
    (async () => {
      const a = await Radio.open(${JSON.stringify(A)});
      await a.begin();
      a.startListening();
      parentPort.postMessage('listening');
    })();`, { eval: true });
  await within(new Promise((resolve) => worker.once('message', resolve)), 'the worker listening');
  await within(worker.terminate(), 'the worker\'s end');
  const again = await Radio.open(A); // the lines are free
  again.close();
  assert.deepEqual(devices.held([...A_DEVICES, '/dev/gpiochip0']), []);
});

test('a radio keeps the process alive while it waits for the chip, and no longer', () => {
  // The send right after stopListening replaces the wait for packets: the
  // process must stay for the send, then end by itself.
  const script = `
    const { Radio } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'radio.js'))});
    const { senderConfig, receiverConfig } = require(${JSON.stringify(path.join(__dirname, 'fixtures', 'radio', 'send-cases.js'))});
    (async () => {
      const a = await Radio.open(${JSON.stringify(A)});
      const b = await Radio.open(${JSON.stringify(B)});
      await a.begin(senderConfig((c) => c.setAutoRetries(15, 15)));
      await b.begin(receiverConfig());
      a.startListening();
      a.stopListening();
      const r = await a.send(Buffer.alloc(32, 1));
      console.log(r.acked, r.retransmits);
    })();`;
  const r = spawnSync(process.execPath, ['-e', script], { env: childEnv(), encoding: 'utf8', timeout: 60_000 });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'false 15'); // nobody listens: 16 tries, 4 ms apart, all waited for
});

// Faults while running, set through the test library for both radios at once.
const live = (faults) => fs.closeSync(fs.openSync(`/dev/vantri-sim-live/${faults}`, 'r'));

// What the chip holds after an operation, read with the bus healthy again.
async function chipState(radio) {
  const { registers } = await within(radio.dumpRegisters(), 'the register dump');
  const r = Object.fromEntries(registers.map((x) => [x.name, x.fields]));
  return { ce: counts().chip0.ce, txEmpty: r.FIFO_STATUS.TX_EMPTY, txDs: r.STATUS.TX_DS, maxRt: r.STATUS.MAX_RT };
}
const CLEAN = { ce: false, txEmpty: true, txDs: false, maxRt: false };

const faultRows = [
  // name, fault, what the sender does, what the script sees (a result, or the error's code and message)
  ['MISO stuck at FF: send', 'miso-ff', (a) => a.send(p32(1)),
    { code: 'NoTransceiver', message: /^the transceiver does not answer: STATUS reads FF, a value the chip never gives \(check its supply and the SPI wiring: MISO, SCK, CSN\)$/ }],
  ['MISO stuck at FF: sendMany', 'miso-ff', (a) => a.sendMany(Array.from({ length: 10 }, (_, i) => p32(i))),
    { code: 'NoTransceiver', message: /STATUS reads FF/ }],
  // The chip takes what it is sent: the packet goes out, the driver cannot tell.
  ['MISO stuck at 00: send', 'miso-00', (a) => a.send(p32(1)),
    { code: 'InvalidArg', message: /did not end the transmission .*STATUS reads 00/, onAir: true }],
  ['an SPI message fails once with EIO', 'spi-eio-once', (a) => a.send(p32(1)),
    { code: 'EIO', message: 'SPI transfer on /dev/spidev0.0 failed: Input/output error' }],
  ['SPI always fails', 'spi-eio', (a) => a.sendMany([p32(1), p32(2)]), { code: 'EIO', message: /^SPI transfer/ }],
  ['a CE write fails once', 'ce-eio-once', (a) => a.send(p32(1)), { code: 'EIO', message: /GPIO25/ }],
  ['the devices are unbound', 'unbound', (a) => a.send(p32(1)), { code: 'ESHUTDOWN', message: /^SPI transfer/ }],
  ['a signal interrupts every ioctl: the retry gives up', 'eintr', (a) => a.send(p32(1)),
    { code: 'EINTR', message: 'SPI transfer on /dev/spidev0.0 failed: Interrupted system call' }],
  ['the IRQ line is dead: the deadline reads STATUS', 'irq-dead', (a) => a.send(p32(1)),
    { acked: true, retransmits: 0, ackPayload: null }],
  ['the IRQ line storms', 'irq-storm', (a) => a.sendMany(Array.from({ length: 20 }, (_, i) => p32(i))),
    { sent: 20, acked: 20, lost: 0 }],
];

test('faults while running: what the script sees, the chip left clean, and the next stream exact', { skip: devices.onKernel && 'the faults while running are the preloaded library\'s' }, async (t) => {
  const opened = counts();
  t.after(() => {
    const now = counts();
    for (const d of [...A_DEVICES, ...B_DEVICES]) {
      assert.equal(now[d].open - (opened[d]?.open ?? 0), now[d].close - (opened[d]?.close ?? 0), `${d}: every descriptor released`);
    }
  });
  for (const [name, fault, call, expected] of faultRows) {
    await t.test(name, async (t) => {
      const { a, b } = await pair(t);
      const heard = [];
      const errors = [];
      b.on('packet', (p) => heard.push(p.payload[0]));
      b.on('error', (err) => errors.push(err.code)); // the fault reaches the listener's bus too
      b.startListening();
      live(fault);
      let outcome;
      try {
        outcome = await within(call(a), name);
      } catch (err) {
        outcome = err;
      } finally {
        live('');
      }
      if ('code' in expected) {
        assert.ok(outcome instanceof Error, `${name}: ${JSON.stringify(outcome)}`);
        assert.equal(outcome.code, expected.code);
        assert.match(outcome.message, expected.message instanceof RegExp ? expected.message : new RegExp(`^${expected.message.replace(/[()]/g, '\\$&')}$`));
      } else {
        assert.deepEqual(outcome, expected);
      }
      assert.deepEqual(await chipState(a), CLEAN, 'CE low, nothing of it in the TX FIFO, its flags cleared');
      // Nothing of the failed operation is taken for the next one's: every
      // packet of a stream on the healthy bus is heard once, and no other.
      heard.length = 0;
      await new Promise((resolve) => setTimeout(resolve, 20));
      assert.deepEqual(errors, b.listening ? [] : ['NoTransceiver'], 'a listener that stopped said why');
      if (!b.listening) b.startListening();
      const payloads = Array.from({ length: 30 }, (_, i) => p32(100 + i));
      const r = await within(a.sendMany(payloads), 'the stream after');
      assert.equal(r.sent, 30);
      assert.equal(r.acked + r.lost, 30);
      for (let i = 0; i < 200 && heard.length < r.acked; i += 1) await new Promise((resolve) => setTimeout(resolve, 5));
      // A send that succeeded may be heard late, by a listener that had no edge.
      if ('code' in expected && !expected.onAir) {
        assert.deepEqual(heard.filter((x) => x < 100), [], 'no leftover of the failed operation went out');
      }
      const stream = heard.filter((x) => x >= 100);
      assert.deepEqual(stream, [...new Set(stream)].sort((x, y) => x - y), 'in order, none twice');
    });
  }
});

test('a listener whose bus reads zeros emits error and stops listening, reporting no packet', { skip: devices.onKernel && 'the faults while running are the preloaded library\'s' }, async (t) => {
  for (const [line, b] of [['IRQ line', B], ['no IRQ line', { spi: B.spi, ce: 'GPIO26' }]]) await t.test(line, (st) => zeros(st, b));
});

async function zeros(t, wiring) {
  const { a, b } = await pair(t, { b: wiring });
  const heard = [];
  b.on('packet', (p) => heard.push(p));
  const failed = new Promise((resolve) => b.once('error', resolve));
  b.startListening();
  await within(a.send(p32(1)), 'the send before');
  await within(new Promise((resolve) => setTimeout(resolve, 20)), 'a pause');
  live('miso-00');
  try {
    await within(a.send(p32(2)).catch(() => null), 'the send');
    const err = await within(failed, 'the error event');
    assert.equal(err.code, 'NoTransceiver');
    assert.match(err.message, /^the transceiver does not answer: STATUS reads 00, a packet that no RX_DR announced/);
  } finally {
    live('');
  }
  assert.equal(b.listening, false);
  assert.deepEqual(heard.map((p) => p.payload[0]), [1], 'no zero-filled packet');
  assert.equal(b.stats.received, 1);
}

test('begin while listening stops the listening; listening again hands out packets', async (t) => {
  const { a, b } = await pair(t);
  b.startListening();
  await within(b.begin(receiverConfig()), 'begin again');
  assert.equal(b.listening, false);
  const heard = new Promise((resolve) => b.once('packet', resolve));
  b.startListening();
  assert.equal((await within(a.send(p32(5)), 'the send')).acked, true);
  assert.equal((await within(heard, 'the packet event')).payload[0], 5);
});

test('close() rejects the running call and every queued one at once, and finally blocks run', async (t) => {
  const { a } = await pair(t, { both: (c) => c.setAutoRetries(15, 15) }); // nobody listens: each packet takes 64 ms
  const ran = [];
  const running = a.sendMany([p32(1), p32(2), p32(3)]).finally(() => ran.push('sendMany'));
  const queued = [a.send(p32(4)).finally(() => ran.push('send')), a.scan({ channels: [1] }).finally(() => ran.push('scan'))];
  await new Promise((resolve) => setTimeout(resolve, 10));
  const settled = within(Promise.allSettled([running, ...queued]), 'the calls settled', 1000);
  a.close();
  for (const r of await settled) {
    assert.equal(r.status, 'rejected');
    assert.deepEqual([r.reason.code, r.reason.message], ['RadioClosed', 'the radio is closed']);
  }
  assert.deepEqual(ran, ['sendMany', 'send', 'scan']);
});

test('an AbortSignal stops a stream within one packet, rejecting with AbortError, the chip left clean', async (t) => {
  const { a } = await pair(t, { both: (c) => c.setAutoRetries(15, 15) });
  const ac = new AbortController();
  const started = Date.now();
  const stream = a.sendMany(Array.from({ length: 100 }, (_, i) => p32(i)), { signal: ac.signal });
  setTimeout(() => ac.abort(), 10);
  await assert.rejects(within(stream, 'the aborted stream', 1000), { name: 'AbortError', code: 'ABORT_ERR' });
  assert.ok(Date.now() - started < 1000);
  assert.deepEqual(await chipState(a), CLEAN);
  assert.equal((await within(a.send(p32(7)), 'a send after')).acked, false, 'the radio goes on');
});

test('Radio.open reads its own options only: a polluted Object.prototype opens no other device', { skip: devices.onKernel && 'the opens are counted by the preloaded library' }, async () => {
  const before = counts();
  Object.assign(Object.prototype, { spi: '/dev/spidev0.1', speedHz: 20e6, irq: 'GPIO23', chip: '/dev/null', line: 3 });
  let radio;
  try {
    radio = await Radio.open({ ce: { chip: '/dev/gpiochip0', line: 25 } });
  } finally {
    for (const key of ['spi', 'speedHz', 'irq', 'chip', 'line']) delete Object.prototype[key];
  }
  radio.close();
  const after = counts();
  const opened = (d) => (after[d]?.open ?? 0) - (before[d]?.open ?? 0);
  assert.deepEqual([opened('/dev/spidev0.0'), opened('/dev/spidev0.1'), opened('GPIO25'), opened('GPIO23')], [1, 0, 1, 0]);
});

test('an AbortSignal stops a survey within one look, the channel and pipes put back', async (t) => {
  const { b } = await pair(t);
  const ac = new AbortController();
  const survey = b.scan({ dwell: 20_000, signal: ac.signal }); // 126 looks of 20 ms
  setTimeout(() => ac.abort(), 30);
  await assert.rejects(within(survey, 'the aborted survey', 1000), { name: 'AbortError', code: 'ABORT_ERR' });
  const { registers } = await within(b.dumpRegisters(), 'the register dump');
  const r = Object.fromEntries(registers.map((x) => [x.name, x.fields]));
  assert.deepEqual([r.RF_CH.RF_CH, r.EN_RXADDR.ERX_P1, r.CONFIG.PRIM_RX], [76, true, false]);
});

test('a read that finds the chip gone throws, once: listening stops and no error event follows', { skip: devices.onKernel && 'the faults while running are the preloaded library\'s' }, async (t) => {
  const { b } = await pair(t);
  const events = [];
  b.on('error', (err) => events.push(err.code));
  b.startListening();
  await new Promise((resolve) => setTimeout(resolve, 5));
  live('miso-ff');
  try {
    assert.throws(() => b.read(), { code: 'NoTransceiver', message: /STATUS reads FF/ });
  } finally {
    live('');
  }
  assert.equal(b.listening, false);
  await new Promise((resolve) => setTimeout(resolve, 150)); // past the listener's periodic look
  assert.deepEqual(events, []);
});

// What only a kernel shows: its own checks of what the driver asks for.
test('on the kernel: the groups the refusals name open the devices, an IRQ line wakes the driver with edge events, ' +
  'a clock above the controller\'s limit is lowered to it, spidev refuses a message beyond its buffer, and every ' +
  'transfer is one transaction', { skip: !devices.onKernel && 'on the kernel only' }, async (t) => {
  await t.test('the user in the groups spi and gpio opens and drives the radio', async () => {
    const undo = await devices.fault('groups');
    try {
      const radio = await Radio.open(A);
      await within(radio.begin(), 'begin as the user');
      radio.close();
    } finally {
      await undo();
    }
  });
  await t.test('an acked send and a reception come as falling edges on the IRQ lines', async (t) => {
    const { a, b } = await pair(t);
    b.startListening();
    const got = new Promise((resolve) => b.once('packet', resolve));
    const before = [devices.edges(24), devices.edges(23)];
    assert.equal((await within(a.send(p32(3)), 'the send')).acked, true);
    await within(got, 'the packet');
    assert.ok(devices.edges(24) > before[0] && devices.edges(23) > before[1], `edges ${before} -> ${[devices.edges(24), devices.edges(23)]}`);
  });
  await t.test('the bus clock', async () => {
    // The test controller's limit is 8 MHz.
    for (const [speedHz, clocked] of [[undefined, 8_000_000], [10_000_000, 8_000_000], [1_000_000, 1_000_000]]) {
      const radio = await Radio.open({ ...A, speedHz });
      await within(radio.begin(), `begin at ${speedHz} Hz`);
      radio.close();
      assert.equal(counts()['/dev/spidev0.0'].speedHz, clocked, `asked for ${speedHz} Hz`);
    }
  });
  await t.test('spidev\'s buffer holds the bytes written and the bytes read of one message, each transfer rounded ' +
    'up to the kernel\'s allocation alignment', () => {
    const n = devices.bufsiz();
    const rows = [
      // transfer lengths, spidev's answer
      [[n], 'ok'],
      [[n + 1], 'EMSGSIZE'],
      [[n / 2, n / 2], 'ok'],
      [[n / 2, n / 2 + 1], 'EMSGSIZE'],
      [[n / 2 + 1, n / 2 - 1], 'EMSGSIZE'], // n bytes, but the first takes more than half once aligned
    ];
    for (const [lens, answer] of rows) assert.equal(devices.message('/dev/spidev0.1', lens), answer, `${lens}`);
  });
  await t.test('no transfer spanned or missed a chip selection', () => {
    assert.equal(devices.faults(), 0);
  });
});
