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

async function pair(t, { both, sender, receiver, b = B } = {}) {
  const a = await Radio.open(A);
  const rb = await Radio.open(b);
  t.after(() => {
    a.close();
    rb.close();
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
  // In real time a receiver that its event loop serves late (a loaded or
  // emulated machine) lets its RX FIFO fill, and the chip stops acking: a
  // loss, which the count must show, never a packet out of order.
  assert.equal(r.sent, 300);
  assert.equal(r.acked + r.lost, 300);
  for (let i = 0; i < 200 && heard.length < r.acked; i += 1) await new Promise((resolve) => setTimeout(resolve, 5));
  assert.ok(heard.length > 0 && heard.every((id, i) => id < 300 && (i === 0 || id > heard[i - 1])), `heard ${heard}`);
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
  ['', { ...A, speedHz: 0 }, 'InvalidArg', 'speedHz must be a whole number of Hz from 1 to 4294967295'],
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
  await assert.rejects(radio.begin(), { code: 'InvalidArg', message: /^no transceiver answered: [A-Z_0-9]+ wrote [0-9A-F]{2}, read 00$/ });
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
    for (const [speedHz, clocked] of [[undefined, 8_000_000], [10_000_000, 10_000_000], [200_000_000, 125_000_000]]) {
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
